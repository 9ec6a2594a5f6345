// Helpers of the internal data item tests: the byte builders of support/bxp_bytes.h, and items
// decoded from a payload.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "bxp/bxp.h"
#include "bxp/data_items/internal_data_items.h"
#include "support/bxp_bytes.h"

namespace trel::bxp::testing {

using namespace trel::test;

// The item of the class decoded from a payload, as a received datagram would give it.
inline BXPDataItem decode_as(const ItemClass& cls, const Bytes& payload,
                             std::optional<BrixanaSerialNumber> header = std::nullopt) {
  data_items::register_internal_data_items();
  return BXPDataItem::decode(cls.type(), payload, header);
}

// An item of the class whose di_data holds the payload, for calling a decoder hook directly.
inline BXPDataItem pending(const ItemClass& cls, const Bytes& payload) {
  BXPDataItem item(cls);
  item.di_size = payload.size();
  item.di_data = payload;
  return item;
}

}  // namespace trel::bxp::testing
