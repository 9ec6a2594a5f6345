// bxp.data_items.data_items: the public data items that this service sends or reads: the least
// stand-in of that outside catalog. `SetCompassTrim` (type 0x0052) carries a device's compass trim
// as ten raw payload bytes: serial number u32, then the x, y and z offsets as i16, little-endian.
// `ImageCensusV2` (type 0x0038), which the discovery listener reads, opens with the device's vendor
// and product bytes (`vid`, `pid`); the rest of its payload is kept as `images`, unread.
// Descriptors are immutable and may be used from any thread; items are plain values;
// register_public_data_items() may be called from any thread, any number of times.
#pragma once

#include <cstdint>

#include "bxp/bxp.h"

namespace trel::bxp::data_items {

inline constexpr std::uint16_t SET_COMPASS_TRIM_TYPE = 0x0052;
inline constexpr std::size_t SET_COMPASS_TRIM_SIZE = 10;

// The class of SetCompassTrim: one field "data" of exactly SET_COMPASS_TRIM_SIZE bytes.
const ItemClass& set_compass_trim_class();

// A SetCompassTrim item whose payload is `payload` (SET_COMPASS_TRIM_SIZE bytes; a longer payload
// fails to encode).
BXPDataItem SetCompassTrim(const Bytes& payload);

inline constexpr std::uint16_t IMAGE_CENSUS_V2_TYPE = 0x0038;

// The class of ImageCensusV2: vid u8, pid u8, then `images`, the rest of the payload.
const ItemClass& image_census_v2_class();

// Makes the packet decoder know the items that are read (ImageCensusV2); idempotent.
void register_public_data_items();

}  // namespace trel::bxp::data_items
