// UTF-8 well-formedness as a table of byte strings.
#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace trel::utf8 {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::size_t first_length;  // sequence_length of the front
  std::size_t bad;           // its `bad` when first_length is 0
};

TEST(Utf8, ShortestFormsOnlyNoSurrogatesNothingAboveTheLastCodePoint) {
  const Utf8Case cases[] = {
      {"a", true, 1, 0},
      {"\xC3\xA9", true, 2, 0},          // é
      {"\xE2\x82\xAC", true, 3, 0},      // €
      {"\xF0\x9F\x98\x80", true, 4, 0},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true, 4, 0},  // U+10FFFF
      {"\xC0\xAF", false, 0, 1},         // overlong '/'
      {"\xC1\xBF", false, 0, 1},
      {"\xE0\x80\xAF", false, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},      // a surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"\x80", false, 0, 1},                 // a lone continuation byte
      {"\xE2\x82", false, 0, 2},             // cut short
      {"\xE2\x82z", false, 0, 2},            // broken by an ASCII byte
      {std::string("a\0b", 3), true, 1, 0},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    std::size_t bad = 0;
    EXPECT_EQ(sequence_length(c.bytes, bad), c.first_length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(bad, c.bad) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_FALSE(is_valid("ok \xC3"));
}

}  // namespace
}  // namespace trel::utf8
