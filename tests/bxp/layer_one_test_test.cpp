// The layer-one test command: its pattern field split into `lengths` and `delays`, leftover bytes,
// its encoding from the lists and its unindented text form.
#include "bxp/commands/internal/layer_one_test.h"

#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

#include <string>
#include <vector>

#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

using namespace trel::test;

// Tests how command 96 splits the bytes after its fixed fields into 2-byte lengths and 4-byte
// delays, writes both lists back and prints them. The command is looked up through this function,
// which registers the commands first because these tests have no fixture. Items come either from
// received, which wraps a payload as if it had arrived, or are built empty and filled through set.
const CommandClass& layer_one_test() {
  register_internal_network_commands();
  return *cmd_classes().find(96);
}

// The size is taken from the payload, so the two agree. Nothing is decoded yet: a payload that is
// too short fails when a field is first read.
UWBNetworkCommandItem received(const Bytes& payload, int indent_depth = 1) {
  return UWBNetworkCommandItem(layer_one_test(), 0x0102, static_cast<std::int64_t>(payload.size()), payload,
                               indent_depth);
}

std::vector<std::uint64_t> numbers(const List& list) {
  std::vector<std::uint64_t> out;
  for (const Value& v : list) out.push_back(v.as_u64());
  return out;
}

List list_of(std::initializer_list<std::uint64_t> values) {
  List out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

TEST(LayerOneTest, IsRegisteredUnderItsCode) {
  EXPECT_EQ(layer_one_test().name(), "LayerOneTest");
  EXPECT_EQ(layer_one_test().type(), 96);
}

// Six fixed bytes come first, and length_pattern_size is the byte offset in the rest where the
// delays begin. With 5, the lengths are 64 00 and C8 00, the odd FF is dropped and the delays
// start after it. With 10 and only five bytes left, nothing remains for delays.
TEST(LayerOneTest, PatternFieldSplitsAfterLengthPatternSize) {
  struct Case {
    const char* why;
    const char* payload;  // repeat_count, delay_pattern_size, length_pattern_size, command, patterns
    std::vector<std::uint64_t> lengths, delays;
  } cases[] = {
      {"two lengths, two delays", "0300 0000 04 01 6400 C800 E8030000 D0070000", {100, 200}, {1000, 2000}},
      {"odd length part: the fifth byte is skipped",
       "0300 0000 05 01 6400 C800 FF E8030000 D0070000",
       {100, 200},
       {1000, 2000}},
      {"no length part: all delays", "0300 0000 00 01 6400C800 E8030000", {}, {0xC8'0064u, 1000}},
      {"length part longer than the field: all lengths", "0300 0000 0A 01 6400 C800 E8", {100, 200}, {}},
      {"one to three bytes after the last delay are ignored", "0300 0000 02 01 6400 E8030000 AABBCC", {100}, {1000}},
      {"exactly four bytes of delays", "0300 0000 00 01 E8030000", {}, {1000}},
      {"fixed fields only", "0300 0000 00 01", {}, {}},
      {"delay_pattern_size plays no part", "0300 FFFF 02 01 6400 E8030000", {100}, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UWBNetworkCommandItem item = received(H(c.payload));
    EXPECT_EQ(numbers(item.get_list("lengths")), c.lengths);
    EXPECT_EQ(numbers(item.get_list("delays")), c.delays);
    EXPECT_EQ(item.get("repeat_count").as_u64(), 3u);
    EXPECT_EQ(item.get("command").as_u64(), 1u);
    EXPECT_FALSE(item.cmd_data().has_value());
  }
}

TEST(LayerOneTest, EncodesTheListsBackAndShowsThemUnindented) {
  const Bytes payload = H("0300 0000 04 01 6400 C800 E8030000 D0070000");
  UWBNetworkCommandItem item = received(payload, 3);
  // The short form is the code and a one-byte length: 0x60 is 96 and 0x12 is 18, from 6 + 2 * 2 +
  // 2 * 4.
  Bytes expected = H("60 12");
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(item._encode(1), expected);
  EXPECT_EQ(item.text(), "00:00:01:02, 0x60, 3, 0, 4, 1, [100, 200], [1000, 2000]");
  EXPECT_EQ(received(H("0300 0800 04 01 6400 C800 E8030000 D0070000")).text(),
            "00:00:01:02, 0x60, 3, 8, 4, 1, [100, 200], [1000, 2000]");
  // The long form puts the 4-byte little-endian address in front and widens the length to two
  // bytes.
  Bytes long_form = H("02010000 60 1200");
  long_form.insert(long_form.end(), payload.begin(), payload.end());
  EXPECT_EQ(item._encode(2), long_form);
}

TEST(LayerOneTest, LeftoverBytesAreNotWrittenBack) {
  UWBNetworkCommandItem odd = received(H("0300 0000 05 01 6400 C800 FF E8030000 AABB"));
  // 0x0E is 14: 6 fixed bytes, two lengths and one delay. FF and AA BB are gone, yet
  // length_pattern_size is still written as 5.
  EXPECT_EQ(*odd._encode(1), H("60 0E 0300 0000 05 01 6400 C800 E8030000"));
  // Decoding that payload splits after five bytes again: the first delay byte joins the length part.
  UWBNetworkCommandItem again = received(H("0300 0000 05 01 6400 C800 E8030000"));
  EXPECT_EQ(numbers(again.get_list("lengths")), (std::vector<std::uint64_t>{100, 200}));
  // Three bytes are left after the split, one short of a delay.
  EXPECT_TRUE(again.get_list("delays").empty());
}

TEST(LayerOneTest, AnItemBuiltBySenderRoundTripsWhenSizesAgree) {
  UWBNetworkCommandItem item(layer_one_test(), 7, 0);
  // An item built without a payload has no lists until they are set, and it cannot be encoded
  // before that.
  EXPECT_THROW(item.get("lengths"), NoSuchField);
  EXPECT_THROW(item._encode(1), NoSuchField);
  item.set("repeat_count", 9);
  // The sizes count bytes, not entries, and are set by hand to match the lists: 3 delays of 4
  // bytes make 12, 3 lengths of 2 bytes make 6.
  item.set("delay_pattern_size", 12);
  item.set("length_pattern_size", 6);
  item.set("command", 2);
  item.set("lengths", list_of({1, 2, 65535}));
  item.set("delays", list_of({0, 4294967295u, 7}));
  const auto wire = item._encode(1);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 2u + 6 + 3 * 2 + 3 * 4);
  UWBNetworkCommandItem back = received(Bytes(wire->begin() + 2, wire->end()));
  EXPECT_EQ(numbers(back.get_list("lengths")), (std::vector<std::uint64_t>{1, 2, 65535}));
  EXPECT_EQ(numbers(back.get_list("delays")), (std::vector<std::uint64_t>{0, 4294967295u, 7}));
  EXPECT_EQ(back.get("delay_pattern_size").as_u64(), 12u);
  EXPECT_EQ(back._encode(1), wire);
}

TEST(LayerOneTest, EmptyListsEncodeSixBytesAndShowEmptyBrackets) {
  UWBNetworkCommandItem item(layer_one_test(), 7, 0);
  item.set("lengths", List{});
  item.set("delays", List{});
  // Number fields that were not set are written as zeros, unlike the lists, which have to be set.
  EXPECT_EQ(*item._encode(1), H("60 06 0000 0000 00 00"));
  EXPECT_EQ(item.text(), "00:00:00:07, 0x60, 0, 0, 0, 0, [], []");
  EXPECT_EQ(item._encode(3), std::nullopt);
  EXPECT_EQ(item.cmd_size, 6u);
}

TEST(LayerOneTest, ValuesThatDoNotFitFailToEncode) {
  UWBNetworkCommandItem item(layer_one_test(), 7, 0);
  item.set("lengths", List{});
  item.set("delays", List{});
  // This first success sets cmd_size to 6. The copies below inherit it, so an encode that fails
  // must leave that value in place.
  ASSERT_TRUE(item._encode(1));
  // 65536 is one too many for 2 bytes and 4294967296 one too many for 4.
  for (auto [member, bad] : {std::pair{"lengths", Value(65536)}, std::pair{"delays", Value(-1)},
                             std::pair{"delays", Value(4294967296ull)}, std::pair{"lengths", Value("x")}}) {
    UWBNetworkCommandItem copy = item;
    copy.set(member, List{bad});
    EXPECT_THROW(copy._encode(1), EncodeError) << member << " " << bad.text();
    EXPECT_EQ(copy.cmd_size, 6u) << "cmd_size keeps its earlier value";
  }
  item.set("delays", List(64, Value(1)));
  EXPECT_THROW(item._encode(1), EncodeError);  // 6 + 256 bytes do not fit the short form
  // The long form's 7 header bytes are address 4, code 1 and length 2; the two-byte length has
  // room for 262.
  EXPECT_EQ(item._encode(2)->size(), 7u + 262);
}

TEST(LayerOneTest, PayloadTooShortForTheFixedFieldsFails) {
  // Three bytes cannot hold the six fixed ones. Building the item succeeds, and the failure
  // repeats on later reads instead of leaving a half-decoded item.
  UWBNetworkCommandItem item = received(H("0300 00"));
  EXPECT_THROW(item.get("lengths"), DecodeError);
  EXPECT_THROW(item.text(), DecodeError);
}

}  // namespace
}  // namespace trel::bxp
