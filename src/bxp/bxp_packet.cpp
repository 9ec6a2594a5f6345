// bxp: the packet (BXP): header framing and the data item frames that follow it.
#include "bxp/bxp_packet.h"

#include <cstring>

#include <fmt/format.h>

#include "bxp/bxp_byte_order.h"

namespace trel::bxp {

namespace {
// Turns a packet into one datagram and back: the header, then each item's own frame with nothing
// in between. Encoding has every item append itself to one shared buffer. Decoding checks the
// header, then follows the frames' size fields and hands each payload to the item decoder. Both
// directions throw at the first failure, so a caller gets no partial result.
constexpr std::uint8_t kSignature[3] = {'B', 'X', 'P'};
}

BXP::BXP(BrixanaSerialNumber serial_number) : serial_number_(serial_number) {}

void BXP::add_data_item(BXPDataItem item) {
  item.bxp_header_serial = serial_number_;
  items_.push_back(std::move(item));
}

std::vector<const BXPDataItem*> BXP::data_items_by_type(std::uint16_t type) const {
  std::vector<const BXPDataItem*> out;
  for (const auto& item : items_) {
    if (item.type() == type) out.push_back(&item);
  }
  return out;
}

Bytes BXP::encode() {
  Bytes out;
  // A datagram rarely outgrows one Ethernet frame; one reservation covers it.
  out.reserve(1500);
  out.insert(out.end(), kSignature, kSignature + 3);
  out.push_back(VERSION);
  store_le(out, serial_number_.as_int());
  // Encoding also updates each item's di_size, so this method cannot be const.
  for (auto& item : items_) item.encode_into(out);
  return out;
}

BXP BXP::decode(ByteView datagram) {
  if (datagram.size() < HEADER_SIZE) {
    throw DecodeError(fmt::format("datagram of {} bytes is shorter than the BXP header", datagram.size()));
  }
  if (std::memcmp(datagram.data(), kSignature, 3) != 0) throw DecodeError("not a BXP datagram");
  if (datagram[3] != VERSION) {
    throw DecodeError(fmt::format("BXP version {} is not supported", datagram[3]));
  }
  BXP packet(BrixanaSerialNumber::from_u32(load_le<std::uint32_t>(datagram.data() + 4)));
  // Counting the frames first costs a walk over their headers and saves moving decoded items.
  std::size_t frames = 0;
  // The subtraction cannot wrap: the size check above guarantees 8 bytes, and the break leaves
  // once `at` passes the end. With 20 bytes and one 8-byte payload, `at` goes from 8 to 20 and one
  // frame is counted.
  for (std::size_t at = HEADER_SIZE; datagram.size() - at >= 4; ++frames) {
    at += 4 + load_le<std::uint16_t>(datagram.data() + at + 2);
    if (at > datagram.size()) break;
  }
  packet.items_.reserve(frames);
  std::size_t pos = HEADER_SIZE;
  while (pos < datagram.size()) {
    if (datagram.size() - pos < 4) {
      throw DecodeError(fmt::format("{} bytes after the last data item", datagram.size() - pos));
    }
    auto type = load_le<std::uint16_t>(datagram.data() + pos);
    auto size = load_le<std::uint16_t>(datagram.data() + pos + 2);
    pos += 4;
    // A size of zero passes and gives the item an empty payload.
    if (size > datagram.size() - pos) {
      throw DecodeError(fmt::format("data item 0x{:04X} announces {} bytes, {} left", type, size,
                                    datagram.size() - pos));
    }
    try {
      packet.items_.push_back(BXPDataItem::decode(type, datagram.subspan(pos, size), packet.serial_number_));
    } catch (const std::bad_alloc&) {
      // bad_alloc is itself a std::exception, so without this earlier clause running out of memory
      // would be reported as a malformed item.
      throw;
    } catch (const std::exception& e) {
      throw DecodeError(fmt::format("data item 0x{:04X}: {}", type, e.what()));
    }
    pos += size;
  }
  return packet;
}

}  // namespace trel::bxp
