// Byte-string builders for the internal data item tests: literal bytes, little-endian integers and
// floats, concatenation, and a decoded item from a payload.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "bxp/bxp.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::testing {

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <class T>
Bytes le(T value) {
  auto v = static_cast<std::uint64_t>(value);
  Bytes out;
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes le_f32(float value) { return le(std::bit_cast<std::uint32_t>(value)); }
inline Bytes le_f64(double value) { return le(std::bit_cast<std::uint64_t>(value)); }

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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
