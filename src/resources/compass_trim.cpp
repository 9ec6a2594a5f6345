/*
 * Takes a POST for one device's compass trim and turns it into a single UDP datagram. The handler
 * finds the device, reads the three offsets, packs them behind the device's serial number, wraps
 * that payload in a BXP packet and sends it to the address and port held by one fixed data stream
 * of the network. The device, its serial number and the destination are checked in turn, and a
 * refusal at any of them ends the request before a socket exists. No answer is awaited, so a 201
 * means that the datagram was handed to the system, not that a device applied it.
 */
#include "resources/compass_trim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "bxp/brixana_serial_number.h"
#include "common/no_destructor.h"
#include "outside/bxp/data_items/data_items.h"
#include "outside/models/bxp_stream.h"
#include "outside/models/device.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {
namespace {

const RequestParser& compass_trim_parser() {
  static const NoDestructor<RequestParser> p([] {
    RequestParser out;
    for (const auto& [name, help] :
         {std::pair{"x_offset", COMPASS_TRIM_X_OFFSET_HELP}, std::pair{"y_offset", COMPASS_TRIM_Y_OFFSET_HELP},
          std::pair{"z_offset", COMPASS_TRIM_Z_OFFSET_HELP}}) {
      out.add_argument(
          {.name = name, .type = RequestParser::Type::Integer, .required = true, .help = std::string(help)});
    }
    return out;
  }());
  return *p;
}

Reply failed(const std::string& trel_name, const std::string& why) {
  return recorded_reply(trel_name, kError, std::string(COMPASS_TRIM_FAILED_MESSAGE) + why, 500);
}

// Closes the socket when the request ends, whatever happened.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A throw from the constructor keeps the destructor from running, so close never gets a
    // negative descriptor.
    if (fd_ < 0) throw Error(std::string("cannot make a UDP socket: ") + std::strerror(errno));
  }
  ~Socket() { ::close(fd_); }
  // A copy would close the same descriptor twice, and the second close could hit one that another
  // thread has just opened.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void send_datagram(const sockaddr_in& destination, const bxp::Bytes& datagram) {
  Socket socket;
  // Connecting a UDP socket sends nothing; it only fixes the peer, so that send needs no address.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
    throw Error(std::string("cannot connect the UDP socket: ") + std::strerror(errno));
  }
  // A datagram goes out whole or not at all, so a negative result is the only failure and no loop
  // for a partial send is needed.
  if (::send(socket.fd(), datagram.data(), datagram.size(), 0) < 0) {
    throw Error(std::string("cannot send the compass trim: ") + std::strerror(errno));
  }
}

// API description.

Json compass_trim_body() {
  return doc::example_body_param("compass_trim_body", {{"x_offset", 1234}, {"y_offset", 2345}, {"z_offset", 3456}},
                                 {{"x_offset", doc::typed("integer")},
                                  {"y_offset", doc::typed("integer")},
                                  {"z_offset", doc::typed("integer")}});
}

Json post_doc() {
  return doc::operation(COMPASS_TRIM_TAG,
                        doc::joined({doc::trel_name_param(),
                                     doc::path_param("device_key", "Either a Brixana serial number or an integer ID."),
                                     compass_trim_body()}),
                        {{"201", doc::envelope_response("Compass Trim", "compass_trim")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"404", doc::envelope_response("Not found.")},
                         {"409", doc::envelope_response("Conflict.")},
                         {"500", doc::envelope_response("Internal error.")}});
}

}  // namespace

// Builds 10 bytes, low byte first: four of serial number, then two for each offset in x, y, z
// order. Serial 0x01020304 gives 04 03 02 01, and an offset of 1234 (0x04D2) gives D2 04.
bxp::Bytes compass_trim_payload(std::uint32_t serial_number, std::int64_t x_offset, std::int64_t y_offset,
                                std::int64_t z_offset) {
  bxp::Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(serial_number >> (8 * i)));
  for (std::int64_t offset : {x_offset, y_offset, z_offset}) {
    // Keeps the low 16 bits in two's complement; going through the unsigned type makes this well
    // defined for negative offsets, so -2 becomes 0xFFFE and is stored as FE FF.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::uint64_t>(offset) & 0xFFFFu);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

CompassTrim::CompassTrim() { handle(Verb::POST, &CompassTrim::post, post_doc(), "Create a new compass trim."); }

Reply CompassTrim::post(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const Json& key = call.var("device_key");
  const std::string device_key = call.text("device_key");
  // An integer key selects the look-up by id, any other key the look-up by text; the text form
  // also words the replies.
  auto device = key.is_number_integer() ? models::DeviceModel::find(key.get<std::int64_t>())
                                        : models::DeviceModel::find(device_key);
  if (!device) {
    return recorded_reply(trel_name, kError,
                          fmt::format(fmt::runtime(COMPASS_TRIM_DEVICE_NOT_FOUND_MESSAGE), device_key), 404);
  }
  // Parsed after the look-up, so an unknown device gets its 404 whatever the body holds.
  const Json args = compass_trim_parser().parse_args(call);

  std::uint32_t serial = 0;
  try {
    // Thrown into the catch below, so a missing serial number and an unreadable one end in the
    // same kind of 500 reply.
    if (!device->serial_number) throw Error("the device has no serial number");
    serial = bxp::BrixanaSerialNumber::parse(*device->serial_number).as_int();
  } catch (const std::exception& e) {
    return failed(trel_name, e.what());
  }
  const Json offsets = {{"x_offset", args["x_offset"]}, {"y_offset", args["y_offset"]}, {"z_offset", args["z_offset"]}};
  bxp::BXP packet;
  packet.add_data_item(bxp::data_items::SetCompassTrim(compass_trim_payload(serial,
                                                                            offsets["x_offset"].get<std::int64_t>(),
                                                                            offsets["y_offset"].get<std::int64_t>(),
                                                                            offsets["z_offset"].get<std::int64_t>())));
  const bxp::Bytes datagram = packet.encode();

  // The destination: stream 2's IPv4 address and port. A stream that cannot name one is refused
  // before any socket is made.
  auto stream = models::BXPStreamModel::find(COMPASS_TRIM_STREAM_ID);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  if (!stream) return failed(trel_name, fmt::format("the TRELNet has no data stream {}", COMPASS_TRIM_STREAM_ID));
  // inet_pton returns 1 only for a dotted IPv4 address, so a host name or an IPv6 address is
  // refused here too.
  if (!stream->ip_address || ::inet_pton(AF_INET, stream->ip_address->c_str(), &destination.sin_addr) != 1) {
    return failed(trel_name, fmt::format("data stream {} has no IPv4 address", COMPASS_TRIM_STREAM_ID));
  }
  // The range must be tested before the cast to 16 bits below, which would turn 65536 into port 0.
  if (!stream->port || *stream->port < 1 || *stream->port > 65535) {
    return failed(trel_name, fmt::format("data stream {} has no port", COMPASS_TRIM_STREAM_ID));
  }
  destination.sin_port = htons(static_cast<std::uint16_t>(*stream->port));
  send_datagram(destination, datagram);
  return recorded_reply(trel_name, "compass_trim", offsets, kInformation,
                        fmt::format(fmt::runtime(COMPASS_TRIM_SENT_MESSAGE), device_key), 201);
}

}  // namespace trel::resources
