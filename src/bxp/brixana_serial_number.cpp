/*
 * Turns a 32-bit serial number into its colon-separated text and back, and raises the errors for
 * integers that do not fit.
 */
#include "bxp/brixana_serial_number.h"

#include <fmt/format.h>

namespace trel::bxp {

void BrixanaSerialNumber::throw_out_of_range(long long value) {
  throw EncodeError(fmt::format("serial number {} does not fit 32 bits", value));
}

void BrixanaSerialNumber::throw_out_of_range(unsigned long long value) {
  throw EncodeError(fmt::format("serial number {} does not fit 32 bits", value));
}

std::string BrixanaSerialNumber::text() const {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}", (value_ >> 24) & 0xFF, (value_ >> 16) & 0xFF, (value_ >> 8) & 0xFF,
                     value_ & 0xFF);
}

BrixanaSerialNumber BrixanaSerialNumber::parse(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Exactly "HH:HH:HH:HH".
  bool ok = text.size() == 11;
  std::uint32_t value = 0;
  // Positions 2, 5 and 8 must hold colons and the other eight hexadecimal digits; the loop stops
  // at the first mismatch.
  for (std::size_t i = 0; ok && i < 11; ++i) {
    if (i % 3 == 2) {
      ok = text[i] == ':';
      continue;
    }
    int d = hex(text[i]);
    ok = d >= 0;
    // Each digit pushes the earlier ones up by four bits, so the first pair ends on top:
    // "FE:00:00:01" gives 0xFE000001.
    value = (value << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
  }
  if (!ok) throw BadRequest(fmt::format("not a serial number: '{}'", text));
  return from_u32(value);
}

}  // namespace trel::bxp
