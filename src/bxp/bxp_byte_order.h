// bxp: little-endian reading and writing of fixed-width integers, shared by the sources of the
// BXP codec (attribute kinds, data item frames, packet header). Internal to the bxp target.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bxp/bxp_values.h"

namespace trel::bxp {

// Little-endian fixed-width integers, independent of the host's byte order: one copy on a
// little-endian host, a byte loop elsewhere.
template <class U>
U load_le(const std::uint8_t* p) {
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  }
  return v;
}

template <class U>
void put_le(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Appends one integer. For a few bytes, pushing them one by one into the reserved capacity is
// cheaper than a ranged insert or a resize, both of which go out of line.
template <class U>
[[gnu::flatten]] void store_le(Bytes& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace trel::bxp
