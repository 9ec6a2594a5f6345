// bxp.brixana_serial_number: the 32-bit serial number of a device, which also names a destination
// group of devices. On the wire it is 4 bytes, little-endian; its text form is the four bytes in
// upper-case hexadecimal, most significant first, joined by ":" ("FE:00:00:01"). A value type:
// immutable once made, safe to copy and to share between threads.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace trel::bxp {

class BrixanaSerialNumber {
 public:
  // The serial number 0.
  constexpr BrixanaSerialNumber() = default;

  // From an integer: 0 to 0xFFFFFFFF are taken unchanged; -1 stands for 0xFFFFFFFF (every device).
  // Any other value does not fit 32 bits and throws EncodeError.
  template <std::integral T>
  explicit BrixanaSerialNumber(T value) : value_(checked(value)) {}

  // From the 32-bit value itself; never fails.
  static constexpr BrixanaSerialNumber from_u32(std::uint32_t value) {
    BrixanaSerialNumber s;
    s.value_ = value;
    return s;
  }

  // From the text form (hexadecimal digits of either case; "FE:00:00:01"). Throws BadRequest on
  // any other text.
  static BrixanaSerialNumber parse(std::string_view text);

  // The 32-bit value.
  constexpr std::uint32_t as_int() const { return value_; }

  // The text form, e.g. "00:00:00:2A" for 42.
  std::string text() const;

  friend constexpr bool operator==(BrixanaSerialNumber, BrixanaSerialNumber) = default;
  friend constexpr auto operator<=>(BrixanaSerialNumber, BrixanaSerialNumber) = default;

 private:
  template <std::integral T>
  static std::uint32_t checked(T value) {
    if constexpr (std::signed_integral<T>) {
      if (value == -1) return 0xFFFFFFFFu;
      if (value < 0) throw_out_of_range(static_cast<long long>(value));
    }
    if (static_cast<unsigned long long>(value) > 0xFFFFFFFFull) {
      throw_out_of_range(static_cast<unsigned long long>(value));
    }
    return static_cast<std::uint32_t>(value);
  }
  [[noreturn]] static void throw_out_of_range(long long value);
  [[noreturn]] static void throw_out_of_range(unsigned long long value);

  std::uint32_t value_ = 0;
};

}  // namespace trel::bxp
