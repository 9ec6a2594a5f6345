// bxp (the flat protocol layout's packet module): the least that the image census item uses of it.
// `BxpDataItem` is the base of a data item decoded from a received packet; it keeps the item's
// type code and length and the packet that carried it. `BxpPacket` carries only the header field
// that names the sender. Plain values: one thread at a time, shared packets read-only.
#pragma once

#include <memory>

#include "bxp/brixana_serial_number.h"

namespace trel {

// The header of a received packet.
struct BxpHeader {
  bxp::BrixanaSerialNumber source_serial_number;  // the device that sent the packet
};

// A received packet, as far as data items read it.
struct BxpPacket {
  BxpHeader header;
};

// Base of a data item of the flat layout.
class BxpDataItem {
 public:
  // Keeps the type code, the length and the packet; the payload is the derived item's to decode.
  BxpDataItem(int bxp_type, int length, std::shared_ptr<const BxpPacket> packet);
  virtual ~BxpDataItem();
  BxpDataItem(const BxpDataItem&) = default;
  BxpDataItem& operator=(const BxpDataItem&) = default;

  int bxp_type;
  int length;
  std::shared_ptr<const BxpPacket> packet;  // the carrying packet; may be null for a bare item
};

}  // namespace trel
