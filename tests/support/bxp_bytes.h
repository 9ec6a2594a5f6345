// Byte strings for the BXP tests: literal bytes, hex text, little-endian numbers, concatenation;
// and the text form of a field value in test failure messages.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "bxp/bxp.h"

namespace trel::bxp {

// Values print as their text form in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << "Value(" << v.text() << ")"; }

}  // namespace trel::bxp

namespace trel::test {

using bxp::Bytes;

// The bytes given as integers: B({0x01, 0xFF}).
inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The bytes of hex text, spaces ignored: H("01 ff 20").
inline Bytes H(std::string_view hex_text) {
  Bytes out;
  std::string digits;
  for (char c : hex_text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// A number's bytes, little-endian, as wide as its type (a float or double by its bit pattern).
template <class T>
Bytes le(T value) {
  std::uint64_t v;
  if constexpr (std::is_same_v<T, float>) v = std::bit_cast<std::uint32_t>(value);
  else if constexpr (std::is_same_v<T, double>) v = std::bit_cast<std::uint64_t>(value);
  else v = static_cast<std::uint64_t>(value);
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

}  // namespace trel::test
