// bxp.data_items.data_items: the public data items, of which this service sends one: the least
// stand-in of that outside catalog. `SetCompassTrim` (type 0x0052) carries a device's compass trim
// as ten raw payload bytes: serial number u32, then the x, y and z offsets as i16, little-endian.
// Descriptors are immutable and may be used from any thread; items are plain values.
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

}  // namespace trel::bxp::data_items
