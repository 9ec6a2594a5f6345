// resources.compass_trim: the REST resource that sends one compass trim to one device of a network:
// a BXP packet holding one SetCompassTrim data item (the device's serial number and the x, y and z
// offsets), sent once as a UDP datagram to the address and port of the network's data stream
// (stream 2). Nothing waits for the device: 201 says the datagram was handed to the host. Every
// outcome that the handler answers itself is recorded in the network's notification history.
//
// The REST layer binds the URL network's unit of work before the handler runs (a network that is
// not stored gets 404 there). Each request makes, uses and closes its own socket. Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "bxp/bxp.h"
#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view COMPASS_TRIM_TAG = "Compass Trim";
inline constexpr std::string_view COMPASS_TRIM_DEVICE_NOT_FOUND_MESSAGE = "Device {} not found.";
inline constexpr std::string_view COMPASS_TRIM_FAILED_MESSAGE =
    "An error occurred while trying to send the calibration packet: ";
inline constexpr std::string_view COMPASS_TRIM_SENT_MESSAGE = "Successfully sent Compass trim request for {}.";
inline constexpr std::string_view COMPASS_TRIM_X_OFFSET_HELP = "compass_trim: x_offset is required.";
inline constexpr std::string_view COMPASS_TRIM_Y_OFFSET_HELP = "compass_trim: y_offset is required.";
inline constexpr std::string_view COMPASS_TRIM_Z_OFFSET_HELP = "compass_trim: z_offset is required.";
// The data stream that compass trims go to.
inline constexpr std::int64_t COMPASS_TRIM_STREAM_ID = 2;

// The ten payload bytes of a compass trim: the serial number's low 32 bits, then each offset's low
// 16 bits, little-endian (-1 is FF FF, -32768 and 32768 are 00 80).
bxp::Bytes compass_trim_payload(std::uint32_t serial_number, std::int64_t x_offset, std::int64_t y_offset,
                                std::int64_t z_offset);

// Defines methods for the compass trim resource.
class CompassTrim : public BackendResource {
 public:
  CompassTrim();
  // 404 for a device the network does not have (the body is not read); 400 for a missing or
  // non-integer offset; 500 envelope when the device's serial number cannot be read or stream 2
  // holds no usable IPv4 address and port (nothing sent); else the datagram is sent and 201
  // {"compass_trim": the offsets as given, "message", "classification": 3}.
  Reply post(const Call& call) const;
};

}  // namespace trel::resources
