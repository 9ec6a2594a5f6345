// bxp.bxp: the BXP datagram: a header of our own, then framed data items back to back.
//
// Threads: a packet is a plain value: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bxp/brixana_serial_number.h"
#include "bxp/bxp_data_items.h"

namespace trel::bxp {

// A BXP datagram: an 8-byte header of our own ("BXP", version 1, the sender's serial number u32
// little-endian), then framed data items back to back until the end of the datagram.
class BXP {
 public:
  static constexpr std::uint8_t VERSION = 1;
  static constexpr std::size_t HEADER_SIZE = 8;

  explicit BXP(BrixanaSerialNumber serial_number = BrixanaSerialNumber());

  // Decodes a datagram. DecodeError for a bad header, a frame that runs past the end, or an item
  // whose payload its class cannot decode.
  static BXP decode(ByteView datagram);

  const BrixanaSerialNumber& serial_number() const { return serial_number_; }
  // Appends an item; it takes the packet's serial number as its bxp_header_serial.
  void add_data_item(BXPDataItem item);
  const std::vector<BXPDataItem>& data_items() const { return items_; }
  std::vector<BXPDataItem>& data_items() { return items_; }
  // The items of one type code, in packet order (empty for a code the packet does not carry). The
  // pointers stay valid until the packet's item list changes.
  std::vector<const BXPDataItem*> data_items_by_type(std::uint16_t type) const;
  // The datagram bytes. EncodeError when an item cannot be encoded.
  Bytes encode();

 private:
  BrixanaSerialNumber serial_number_;
  std::vector<BXPDataItem> items_;
};

}  // namespace trel::bxp
