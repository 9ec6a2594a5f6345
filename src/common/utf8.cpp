/*
 * Checks UTF-8 one sequence at a time: the lead byte fixes the length and the second byte's range,
 * and is_valid() advances by each length returned until the text ends or a sequence fails.
 */
#include "common/utf8.h"

namespace trel::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 < 0x80) return 1;
  // C0 and C1 could start only overlong forms, so they are refused below, like stray continuation
  // bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      // For E2 82 41, the 41 fails at i = 2, so bad is 2 and decoding can resume at 41.
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text, bad);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace trel::utf8
