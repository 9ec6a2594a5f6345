// The generic codec: attribute kinds, element records, the data item frame and registry, packets
// and serial numbers.
#include "bxp/bxp.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

namespace trel::bxp {
namespace {

using namespace trel::test;

using AttrPtr = std::shared_ptr<const DataItemAttribute>;

}  // namespace

namespace {

// --- integer kinds ---------------------------------------------------------------------------

struct IntCase {
  const char* kind;
  // Held through the base pointer so that the same loops can drive eight different attribute
  // types.
  AttrPtr attr;
  std::size_t width;
  Value min, max;
  Value below, above;  // just outside the range
  // Written out by hand, low byte first, because a round trip alone would not notice an encoder
  // and a decoder that share the same wrong byte order.
  Bytes max_bytes;
};

// The 64-bit rows cannot name an integer just outside both ends of their range. For u64 a string
// stands in above the maximum, and for i64 the double 1.5 stands in below the minimum. Both must
// be refused like a number that is out of range, so the loops need no special case.
std::vector<IntCase> int_cases() {
  using L = std::numeric_limits<std::int64_t>;
  return {
      {"u8", std::make_shared<DIUInt8Attr>("f"), 1, 0, 255, -1, 256, B({0xFF})},
      {"u16", std::make_shared<DIUInt16Attr>("f"), 2, 0, 65535, -1, 65536, B({0xFF, 0xFF})},
      {"u32", std::make_shared<DIUInt32Attr>("f"), 4, 0, 0xFFFFFFFFu, -1, 0x100000000ll, B({0xFF, 0xFF, 0xFF, 0xFF})},
      {"u64", std::make_shared<DIUInt64Attr>("f"), 8, 0, std::numeric_limits<std::uint64_t>::max(), -1, "too big",
       Bytes(8, 0xFF)},
      {"i8", std::make_shared<DIInt8Attr>("f"), 1, -128, 127, -129, 128, B({0x7F})},
      {"i16", std::make_shared<DIInt16Attr>("f"), 2, -32768, 32767, -32769, 32768, B({0xFF, 0x7F})},
      {"i32", std::make_shared<DIInt32Attr>("f"), 4, std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(), -2147483649ll, 2147483648ll, B({0xFF, 0xFF, 0xFF, 0x7F})},
      {"i64", std::make_shared<DIInt64Attr>("f"), 8, L::min(), L::max(), 1.5, std::uint64_t{1} << 63,
       B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
}

TEST(IntegerKinds, MinimumAndMaximumRoundTripLittleEndian) {
  for (const auto& c : int_cases()) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.attr->size(), c.width);
    EXPECT_EQ(c.attr->_encode(c.max), c.max_bytes);
    // For the unsigned kinds the minimum is already 0. The extra zero matters for the signed
    // kinds, whose range has it in the middle.
    for (const Value& v : {c.min, c.max, Value(0)}) {
      Bytes wire = c.attr->_encode(v);
      ASSERT_EQ(wire.size(), c.width);
      auto [back, used] = c.attr->_decode(wire);
      // Equality goes by number, so it does not matter that the table holds plain int literals
      // while a decoder may return an unsigned value.
      EXPECT_EQ(back, v);
      EXPECT_EQ(used, c.width);
    }
  }
}

TEST(IntegerKinds, OutOfRangeAndNonIntegersFailToEncode) {
  for (const auto& c : int_cases()) {
    SCOPED_TRACE(c.kind);
    EXPECT_THROW(c.attr->_encode(c.below), EncodeError);
    EXPECT_THROW(c.attr->_encode(c.above), EncodeError);
    // A string of digits is not parsed, and on the next line an empty Value is not taken as zero.
    EXPECT_THROW(c.attr->_encode(Value("5")), EncodeError);
    EXPECT_THROW(c.attr->_encode(Value()), EncodeError);
  }
}

TEST(IntegerKinds, EveryTruncationFailsToDecode) {
  for (const auto& c : int_cases()) {
    SCOPED_TRACE(c.kind);
    Bytes wire = c.attr->_encode(c.max);
    // The count starts at 0, so empty input must fail as well, and it stops one byte short of the
    // width.
    for (std::size_t n = 0; n < c.width; ++n) {
      EXPECT_THROW(c.attr->_decode(ByteView(wire).first(n)), DecodeError) << n << " bytes";
    }
  }
}

TEST(IntegerKinds, DecodeReadsOnlyItsWidthFromTheFront) {
  DIUInt16Attr a("f");
  // 0x34 + 0x12 * 256 gives 0x1234. The two 0x99 bytes are left alone, and the returned count of 2
  // tells the caller where the next field starts.
  auto [v, used] = a._decode(B({0x34, 0x12, 0x99, 0x99}));
  EXPECT_EQ(v.as_u64(), 0x1234u);
  EXPECT_EQ(used, 2u);
  // The bytes make 0xFFFE, which is 65534 unsigned and 65534 - 65536 = -2 as a signed number.
  auto [s, n] = DIInt16Attr("g")._decode(B({0xFE, 0xFF}));
  EXPECT_EQ(s.as_i64(), -2);
  EXPECT_EQ(n, 2u);
}

// --- the other fixed kinds --------------------------------------------------------------------

TEST(FixedKinds, FloatIsSinglePrecisionWidenedToDouble) {
  DIFloatAttr f("f");
  Bytes wire = f._encode(Value(0.1));
  // The single-precision number nearest to 0.1 has the bit pattern 0x3DCCCCCD, written low byte
  // first.
  EXPECT_EQ(wire, B({0xCD, 0xCC, 0xCC, 0x3D}));
  auto [v, used] = f._decode(wire);
  // Widening to double keeps the rounding error of the narrow form, so the text shows the extra
  // digits and not 0.1.
  EXPECT_EQ(v.text(), "0.10000000149011612");
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(f._decode(f._encode(Value(3))).first.text(), "3.0");
  // The largest finite float is about 3.4e38, so a finite 1e39 is refused and not turned into
  // infinity. Infinity and NaN themselves pass, because single precision can represent both.
  EXPECT_THROW(f._encode(Value(1e39)), EncodeError);
  EXPECT_THROW(f._encode(Value(-1e39)), EncodeError);
  EXPECT_NO_THROW(f._encode(Value(std::numeric_limits<double>::infinity())));
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(f._decode(f._encode(Value(std::nan("")))).first.as_double()));
  // As a double this value lies slightly above the float maximum but rounds to it. A range check
  // that compared the unrounded double with the maximum would wrongly refuse it.
  EXPECT_EQ(f._decode(f._encode(Value(3.4028235e38))).first.as_double(),
            static_cast<double>(std::numeric_limits<float>::max()));
  EXPECT_THROW(f._decode(B({1, 2, 3})), DecodeError);
}

TEST(FixedKinds, DoubleBoolAndSerial) {
  DIDoubleAttr d("d");
  EXPECT_EQ(d._decode(d._encode(Value(0.3))).first.text(), "0.3");
  EXPECT_THROW(d._decode(Bytes(7, 0)), DecodeError);

  DIBoolAttr b("b");
  EXPECT_EQ(b._encode(Value(true)), B({1}));
  // Decoding does not insist on 1: the byte 7 reads as true, and encoding that value again would
  // give 1.
  EXPECT_EQ(b._decode(B({7})).first, Value(true));
  EXPECT_EQ(b._decode(B({0})).first.text(), "False");
  EXPECT_THROW(b._decode(Bytes()), DecodeError);
  EXPECT_THROW(b._encode(Value("x")), EncodeError);

  DISerialNumberAttr s("s");
  EXPECT_EQ(s._encode(Value(BrixanaSerialNumber(0x01020304))), B({4, 3, 2, 1}));
  // Unlike the unsigned integer kinds, which refuse -1, a serial number takes it as the value with
  // all 32 bits set.
  EXPECT_EQ(s._encode(Value(-1)), B({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(s._decode(B({4, 3, 2, 1, 9})).first.as_serial().as_int(), 0x01020304u);
  EXPECT_THROW(s._encode(Value(0x100000000ll)), EncodeError);
  EXPECT_THROW(s._decode(B({1, 2, 3})), DecodeError);
}

TEST(FixedKinds, FixedLengthBytesAndTextPadAndRefuseLongerValues) {
  DIFixedLengthBytesAttr fb("fb", 4);
  EXPECT_EQ(fb.format(), "4s");
  // Short values are filled up with zero bytes on the right. Decoding does not need to see the end
  // of the input: with five bytes given, it takes four and reports 4 as used.
  EXPECT_EQ(fb._encode(Value(B({1, 2}))), B({1, 2, 0, 0}));
  EXPECT_THROW(fb._encode(Value(B({1, 2, 3, 4, 5}))), EncodeError);
  EXPECT_EQ(fb._decode(B({1, 2, 3, 4, 5})).first, Value(B({1, 2, 3, 4})));
  EXPECT_EQ(fb._decode(B({1, 2, 3, 4, 5})).second, 4u);
  EXPECT_THROW(fb._decode(B({1, 2, 3})), DecodeError);
  EXPECT_EQ(fb.default_value(), Value(Bytes(4, 0)));

  DIFixedLengthStrAttr fs("fs", 6);
  EXPECT_EQ(fs._encode(Value("ab")), B({'a', 'b', 0, 0, 0, 0}));
  // Only the zeros at the end are stripped as padding; the one between the letters belongs to the
  // text. The expected string needs its explicit length of 3, since a plain C string would end at
  // the first zero.
  EXPECT_EQ(fs._decode(B({'a', 0, 'b', 0, 0, 0})).first.as_str(), std::string("a\0b", 3));
  EXPECT_THROW(fs._encode(Value("abcdefg")), EncodeError);
  EXPECT_THROW(fs._decode(B({'a'})), DecodeError);
}

TEST(VariableKinds, TakeEverythingTheyAreGiven) {
  DIVariableLengthBytesAttr vb("vb");
  EXPECT_EQ(vb.format(), "s");
  // These kinds carry no length of their own, so the used count equals the input size and a field
  // placed after one would find nothing left to read.
  EXPECT_EQ(vb._decode(B({1, 2, 3})).second, 3u);
  // Empty input is a valid empty value here, where the fixed kinds report it as truncated.
  EXPECT_EQ(vb._decode(Bytes()).first, Value(Bytes()));
  DIVariableLengthStrAttr vs("vs");
  EXPECT_EQ(vs._decode(B({'h', 'i'})).first.as_str(), "hi");
  EXPECT_EQ(vs._encode(Value("hi")), B({'h', 'i'}));
}

TEST(ListKinds, ScalarListsTakeWholeElementsOnly) {
  DISerialNumberListAttr sl("sl");
  EXPECT_TRUE(sl.is_list());
  auto [serials, used] = sl._decode(B({1, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_EQ(serials.as_list().size(), 2u);
  EXPECT_EQ(serials.as_list()[1].as_serial().as_int(), 2u);
  EXPECT_EQ(used, 8u);
  // None of these lengths is a multiple of the four-byte serial number, so a partial element fails
  // the whole list, even at 5 where one complete element comes first.
  for (int n : {1, 2, 3, 5}) EXPECT_THROW(sl._decode(Bytes(static_cast<size_t>(n), 0)), DecodeError);
  // Serial number objects and plain integers may be mixed in one list and give the same four-byte
  // form.
  EXPECT_EQ(sl._encode(Value(List{Value(BrixanaSerialNumber(7)), Value(8)})), B({7, 0, 0, 0, 8, 0, 0, 0}));

  DIUInt16ListAttr l16("l16");
  EXPECT_EQ(l16._decode(B({1, 0, 2, 0})).first, Value(List{1, 2}));
  EXPECT_THROW(l16._decode(B({1, 0, 2})), DecodeError);
  // The range check applies to each element: 70000 is above 65535.
  EXPECT_THROW(l16._encode(Value(List{70000})), EncodeError);
  DIUInt32ListAttr l32("l32");
  EXPECT_EQ(l32._encode(Value(List{1})), B({1, 0, 0, 0}));
  // A single number is not treated as a list of one.
  EXPECT_THROW(l32._encode(Value(5)), EncodeError);
}

// --- element records --------------------------------------------------------------------------

const RecordClassDecl Pair{"Pair", {DISerialNumberAttr("who"), DIUInt8Attr("a"), DIUInt16Attr("b")}};
// A record without fields takes no bytes, which makes it the special case for list decoding.
const RecordClassDecl Empty{"Empty", {}};
const RecordClassDecl Tail{"Tail", {DIUInt8Attr("n"), DIVariableLengthBytesAttr("rest")}};

TEST(ElementRecords, ConstructorFollowsTheRule) {
  // With no arguments each field gets the default of its own kind, so the serial number field
  // holds a zero serial number and not a plain 0.
  Record r = Pair->construct();
  EXPECT_EQ(r.get("who"), Value(BrixanaSerialNumber(0)));
  EXPECT_TRUE(r.get("a").is_int());
  EXPECT_EQ(r.text(), "00:00:00:00, 0, 0");

  // The first inner list gives values by position and the second by name. A field in neither, here
  // a, keeps its default.
  Record named = Pair->construct({{Value(5)}, {{"b", Value(300)}}});
  EXPECT_EQ(named.get("who").as_serial().as_int(), 5u);
  EXPECT_EQ(named.text(), "00:00:00:05, 0, 300");
  // No width check at construction: 300 in a u8 field is kept and refused only when encoded.
  Record wide = Pair->construct({{Value(1), Value(300)}, {}});
  EXPECT_EQ(wide.text(), "00:00:00:01, 300, 0");

  // The first three calls break the argument rules in turn: four values for three fields, an
  // unknown name, and one field given both by position and by name.
  EXPECT_THROW(Pair->construct({{1, 2, 3, 4}, {}}), ArgumentError);
  EXPECT_THROW(Pair->construct({{}, {{"c", 1}}}), ArgumentError);
  EXPECT_THROW(Pair->construct({{1}, {{"who", 2}}}), ArgumentError);
  // Serial number fields are converted during construction, so a value over 32 bits fails right
  // here, unlike the oversized u8 above.
  EXPECT_THROW(Pair->construct({{Value(0x100000000ll)}, {}}), EncodeError);
}

TEST(ElementRecords, TextFormFailsOnAMissingFieldAndShowsReplacedValues) {
  Record r = Pair->construct();
  // An assignment stores the value as given. The 42 is not converted to a serial number, so the
  // text shows 42 and not 00:00:00:2A.
  r.set("who", Value(42));
  EXPECT_EQ(r.text(), "42, 0, 0");
  // Unsetting leaves the field without any value, not with its default, and the text form needs a
  // value for every field.
  r.unset("a");
  EXPECT_THROW(r.text(), NoSuchField);
  EXPECT_THROW(r.set("nope", 1), NoSuchField);
}

TEST(ListKinds, ElementListsDecodeRecordsBackToBack) {
  DIListAttr list("pairs", Pair);
  // A Pair takes 4 + 1 + 2 = 7 bytes, so these 14 bytes hold two of them.
  Bytes wire = B({1, 0, 0, 0, 9, 3, 0, 2, 0, 0, 0, 8, 4, 0});
  auto [v, used] = list._decode(wire);
  EXPECT_EQ(used, wire.size());
  ASSERT_EQ(v.as_list().size(), 2u);
  EXPECT_EQ(v.text(), "00:00:00:01, 9, 3, 00:00:00:02, 8, 4");
  EXPECT_EQ(v.as_list()[1].as<Record>().get("b").as_u64(), 4u);
  EXPECT_EQ(list._encode(v), wire);
  // Every cut inside an element fails; a cut at an element boundary does not.
  for (std::size_t n = 1; n < wire.size(); ++n) {
    if (n == 7) {
      EXPECT_EQ(list._decode(ByteView(wire).first(n)).first.as_list().size(), 1u);
    } else {
      EXPECT_THROW(list._decode(ByteView(wire).first(n)), DecodeError) << n;
    }
  }
  // An element without fields uses no bytes, so decoding could never get past the first byte.
  // Non-empty input is therefore refused, while empty input gives an empty list.
  EXPECT_THROW(DIListAttr("e", Empty)._decode(B({1})), DecodeError);
  EXPECT_EQ(DIListAttr("e", Empty)._decode(Bytes()).first.as_list().size(), 0u);
  // A last variable field in an element takes the rest: one element.
  EXPECT_EQ(DIListAttr("t", Tail)._decode(B({1, 2, 3})).first.as_list().size(), 1u);
  // Encoding checks each element's fields.
  List bad{Value(Pair->construct({{1, 300}, {}}))};
  // The record could be built with 300 in its u8 field; the list encoder is where the width is
  // enforced. A list element that is not a record at all fails in the same way.
  EXPECT_THROW(list._encode(Value(bad)), EncodeError);
  EXPECT_THROW(list._encode(Value(List{Value(1)})), EncodeError);
}

TEST(RecordKinds, SignalStrengthAndRxStatsHaveFixedLayouts) {
  DISignalStrengthAttr ss("signal_strength");
  EXPECT_EQ(ss.size(), 4u);
  // The fifth byte lies beyond the four-byte layout and is left for whatever follows.
  auto [v, used] = ss._decode(B({0x10, 0x00, 0x20, 0x00, 0xAA}));
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(v.text(), "16, 32");
  EXPECT_EQ(ss._encode(v), B({0x10, 0x00, 0x20, 0x00}));
  EXPECT_EQ(ss.default_value().text(), "0, 0");
  EXPECT_THROW(ss._decode(B({1, 2, 3})), DecodeError);

  DICondensedSignalStrengthAttr cs("c");
  EXPECT_EQ(cs._decode(B({5, 6})).first.text(), "5, 6");

  DIRxStatsAttribute rx("rx_stats");
  // The record reads as one byte (2), an eight-byte number (1) and two two-byte numbers (3 and 4),
  // 13 bytes in all.
  Bytes wire = B({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4, 0});
  auto [stats, n] = rx._decode(wire);
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(stats.text(), "2, 1, 3, 4");
  EXPECT_EQ(rx._encode(stats), wire);
  // A record has no element boundary to stop at, so even empty input is an error here, unlike for
  // a list.
  for (std::size_t k = 0; k < wire.size(); ++k) {
    EXPECT_THROW(rx._decode(ByteView(wire).first(k)), DecodeError);
  }
}

// Records are made on one thread and often dropped on another (a decoded packet handed over);
// freed records that a thread keeps for reuse must come back as good as new on either side.
TEST(RecordKinds, RecordsMadeOnOneThreadAndDroppedOnAnother) {
  DIRxStatsAttribute rx("rx_stats");
  const Bytes wire = B({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4, 0});
  // Each round starts two new threads and ends both, so any state kept per thread is built up and
  // torn down again and again.
  for (int round = 0; round < 50; ++round) {
    std::vector<Value> made;
    std::thread maker([&] {
      for (int i = 0; i < 200; ++i) made.push_back(rx._decode(wire).first);
    });
    // The vector has no lock. Joining the maker before the dropper starts is what keeps the two
    // threads from touching it at the same time.
    maker.join();
    std::thread dropper([&] {
      for (const Value& v : made) EXPECT_EQ(v.text(), "2, 1, 3, 4");
      // This destroys the 200 values on a thread that did not create them.
      made.clear();
      // This thread now reuses what it freed.
      for (int i = 0; i < 100; ++i) EXPECT_EQ(rx._decode(wire).first.text(), "2, 1, 3, 4");
    });
    dropper.join();
  }
}

// --- data items ---------------------------------------------------------------------------

const ItemClassDecl Sample{"Sample",
                           0x8123,
                           {DIUInt16Attr("type"), DIUInt8Attr("length"), DISerialNumberListAttr("serials")}};

// A decode hook that changes a field and empties the payload before it throws, so a test can tell
// whether the caller puts both back.
void failing_decode(BXPDataItem& item) {
  item.set("count", 99);
  item.di_data->clear();
  throw DecodeError("no");
}
const ItemClassDecl Fails{"Fails", 0x8124, {DIUInt8Attr("count")}, {.decode = &failing_decode}};

// An encode hook that hands over to the standard encoding, so the size limit can be tested with a
// hook in place.
void big_encode(BXPDataItem& item, Bytes& out) { item.base_encode_into(out); }
const ItemClassDecl Big{"Big",
                        0x8125,
                        {DIVariableLengthBytesAttr("data")},
                        {.encode = &big_encode},
                        {{"names", List{"a", "b"}}}};

// Objects keep up to INLINE_SLOTS slots inline and more on the heap; both must copy, move and
// compare as values.
TEST(SlotStores, CopyMoveAndCompareInlineAndOnTheHeap) {
  // The sizes cover an empty store, a partly used inline area, exactly the last size that fits
  // inline, and one that must go to the heap.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, SlotStore::INLINE_SLOTS, SlotStore::INLINE_SLOTS + 5}) {
    SCOPED_TRACE(n);
    SlotStore store(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Only odd slots are filled. The empty ones in between must survive each copy and move too,
      // which the last loop checks.
      if (i % 2) store[i] = Value(std::string(40, static_cast<char>('a' + i)));  // beyond SSO
    }
    SlotStore copy(store);
    EXPECT_EQ(copy, store);
    // Slot 1 exists only from two slots up. Changing it in the copy must leave the original string
    // alone, which proves that the two share no storage.
    if (n > 1) {
      copy[1] = Value(7);
      EXPECT_FALSE(copy == store);
      EXPECT_EQ(store[1]->as_str(), std::string(40, 'b'));
    }
    SlotStore moved(std::move(copy));
    EXPECT_EQ(moved.size(), n);
    EXPECT_EQ(copy.size(), 0u);  // NOLINT: a moved-from store is empty
    // Starting with one slot makes the assignment change the size, so the old contents have to be
    // given up and not just overwritten.
    SlotStore assigned(1);
    assigned = store;
    EXPECT_EQ(assigned, store);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(assigned[i].has_value(), i % 2 == 1);
  }
}

TEST(DataItems, NewItemHoldsDefaultsAndEmptyLists) {
  BXPDataItem item(Sample);
  EXPECT_EQ(item.get("type"), Value(0));
  EXPECT_TRUE(item.get_list("serials").empty());
  item.list("serials").push_back(Value(BrixanaSerialNumber(1)));
  // The default list is made anew for each item; a shared one would show the serial number pushed
  // into the first item.
  EXPECT_EQ(BXPDataItem(Sample).get_list("serials").size(), 0u);
  // The sender is unknown until the item comes out of a decoded packet.
  EXPECT_FALSE(item.bxp_header_serial);
  EXPECT_EQ(Big->extra("names").text(), "a, b");
  EXPECT_THROW(Big->extra("other"), NoSuchField);
}

TEST(DataItems, FrameIsTypeSizeThenPayloadAndFieldsNamedTypeOrLengthAreOrdinary) {
  BXPDataItem::register_class(Sample);
  BXPDataItem item(Sample);
  item.set("type", 7);
  item.set("length", 9);
  item.list("serials").push_back(Value(BrixanaSerialNumber(0x0A0B0C0D)));
  Bytes framed = item._encode();
  // The code 0x8123 goes out as 23 81, then the size 2 + 1 + 4 = 7 in two bytes, then the payload.
  // The field named type holds 7 and does not disturb the item's code.
  EXPECT_EQ(framed, B({0x23, 0x81, 7, 0, 7, 0, 9, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(item.di_size, 7u);
  EXPECT_EQ(item.type(), 0x8123);

  // Decoding takes the code and the bare payload, so the four bytes of frame header are cut off
  // first.
  BXPDataItem back = BXPDataItem::decode(0x8123, ByteView(framed).subspan(4));
  EXPECT_EQ(back.get("type").as_u64(), 7u);
  EXPECT_EQ(back.type(), 0x8123);
  EXPECT_EQ(back.di_size, 7u);
  // Once the fields are decoded the raw payload is let go. Its presence marks an item still
  // waiting to be decoded.
  EXPECT_FALSE(back.di_data);
}

TEST(DataItems, FailedDecodeLeavesTheItemAsItWas) {
  BXPDataItem item(Sample);
  // The first three bytes would decode well, giving type the value 1. The two bytes left are half
  // a serial number, and because of them type must stay at its default 0.
  item.di_data = B({1, 0, 2, 3, 4});  // the serial list gets a partial element
  EXPECT_THROW(item._decode(), DecodeError);
  EXPECT_EQ(item.get("type"), Value(0));
  ASSERT_TRUE(item.di_data);
  EXPECT_EQ(item.di_data->size(), 5u);
  // The payload was kept, so a second attempt fails in the same way and does not pass for an item
  // with nothing to decode.
  EXPECT_THROW(item._decode(), DecodeError);

  BXPDataItem hooked(Fails);
  hooked.di_data = B({5});
  EXPECT_THROW(hooked._decode(), DecodeError);
  // The hook had set 99 and cleared the payload; both changes are undone.
  EXPECT_EQ(hooked.get("count"), Value(0));
  EXPECT_EQ(*hooked.di_data, B({5}));
}

TEST(DataItems, PayloadOver65535BytesFailsToEncode) {
  BXPDataItem item(Big);
  item.set("data", Value(Bytes(65535, 1)));
  // 65535 is the most the two-byte size can express, and the frame header adds 4.
  EXPECT_EQ(item._encode().size(), 65539u);
  item.set("data", Value(Bytes(65536, 1)));
  EXPECT_THROW(item._encode(), EncodeError);
}

// Classes filed in the process-wide registry live as long as the process.
const ItemClassDecl first{"First", 0x7F01, {DIUInt8Attr("a")}};
const ItemClassDecl second{"Second", 0x7F01, {DIUInt16Attr("b")}};

TEST(DataItems, RegistryKeepsTheLaterClassAndUnknownCodesKeepTheirPayload) {
  BXPDataItem::register_class(first);
  // The registry keeps a pointer to the class and not a copy, so the addresses can be compared.
  EXPECT_EQ(BXPDataItem::class_for(0x7F01), &*first);
  BXPDataItem::register_class(second);
  EXPECT_EQ(BXPDataItem::class_for(0x7F01), &*second);
  EXPECT_EQ(BXPDataItem::data_item_classes().at(0x7F01), &*second);
  // The second class reads both bytes as one number, 1 + 2 * 256 = 0x201. The first class has no
  // field b, so this also shows which of them was used.
  EXPECT_EQ(BXPDataItem::decode(0x7F01, B({1, 2})).get("b").as_u64(), 0x201u);

  EXPECT_EQ(BXPDataItem::class_for(0x7F02), nullptr);
  BXPDataItem unknown = BXPDataItem::decode(0x7F02, B({0xAB, 0xCD}));
  EXPECT_EQ(unknown.class_name(), "UnknownDataItem0x7F02");
  EXPECT_EQ(unknown.type(), 0x7F02);
  EXPECT_EQ(unknown.text(), "0x7F02, abcd");
  // An unknown code still encodes to a full frame with its original payload, so such an item can
  // be passed on unchanged.
  EXPECT_EQ(unknown._encode(), B({0x02, 0x7F, 2, 0, 0xAB, 0xCD}));
}

// --- packets ------------------------------------------------------------------------------

TEST(Packets, RoundTripWithTheSenderSerialNumber) {
  BXPDataItem::register_class(Sample);
  BXP packet(BrixanaSerialNumber(0xFE000001u));
  BXPDataItem a(Sample);
  a.set("type", 1);
  packet.add_data_item(a);
  // This test does not register the class of this item, yet the item must keep its place and its
  // bytes when the packet is decoded and encoded again.
  packet.add_data_item(BXPDataItem(Big));
  BXPDataItem b(Sample);
  b.set("type", 2);
  packet.add_data_item(b);
  Bytes wire = packet.encode();
  EXPECT_EQ(ByteView(wire).first(8).size(), 8u);
  // The header is the three signature letters, a version byte and the serial number low byte
  // first.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), B({'B', 'X', 'P', 1, 1, 0, 0, 0xFE}));

  BXP back = BXP::decode(wire);
  EXPECT_EQ(back.serial_number().text(), "FE:00:00:01");
  ASSERT_EQ(back.data_items().size(), 3u);
  auto samples = back.data_items_by_type(0x8123);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1]->get("type").as_u64(), 2u);
  // Decoding stamps the sender's serial number from the packet header onto the items.
  EXPECT_EQ(*samples[0]->bxp_header_serial, BrixanaSerialNumber(0xFE000001u));
  // The text ends in a comma and a space because the empty list still takes its place as an empty
  // string.
  EXPECT_EQ(samples[0]->text(), "FE:00:00:01, 0x8123, 1, 0, ");
  EXPECT_TRUE(back.data_items_by_type(0x1234).empty());
  EXPECT_EQ(back.encode(), wire);
}

TEST(Packets, MalformedDatagramsAreDecodeErrors) {
  BXPDataItem::register_class(Sample);
  // After the 8-byte header come the code 0x8123, the size 3 and a payload giving type 1, length 2
  // and no serial numbers.
  Bytes good = B({'B', 'X', 'P', 1, 0, 0, 0, 0, 0x23, 0x81, 3, 0, 1, 0, 2});
  EXPECT_NO_THROW(BXP::decode(good));
  for (std::size_t n = 0; n < good.size(); ++n) {
    if (n == 8) continue;  // a header alone is a packet without items
    EXPECT_THROW(BXP::decode(ByteView(good).first(n)), DecodeError) << n;
  }
  Bytes bad_sig = good;
  bad_sig[0] = 'X';
  EXPECT_THROW(BXP::decode(bad_sig), DecodeError);
  Bytes bad_version = good;
  bad_version[3] = 2;
  EXPECT_THROW(BXP::decode(bad_version), DecodeError);
  Bytes bad_item = B({'B', 'X', 'P', 1, 0, 0, 0, 0, 0x23, 0x81, 4, 0, 1, 0, 2, 3});
  EXPECT_THROW(BXP::decode(bad_item), DecodeError);  // a partial serial number
}

// --- serial numbers -----------------------------------------------------------------------

TEST(SerialNumbers, IntegerAndTextForms) {
  EXPECT_EQ(BrixanaSerialNumber().as_int(), 0u);
  EXPECT_EQ(BrixanaSerialNumber(-1).as_int(), 0xFFFFFFFFu);
  EXPECT_EQ(BrixanaSerialNumber(42).text(), "00:00:00:2A");
  EXPECT_EQ(BrixanaSerialNumber(0xFE000001u).text(), "FE:00:00:01");
  // Of the negative numbers, -1 is accepted as all ones, but -2 is already refused.
  EXPECT_THROW(BrixanaSerialNumber(-2), EncodeError);
  EXPECT_THROW(BrixanaSerialNumber(0x100000000ull), EncodeError);
  EXPECT_EQ(BrixanaSerialNumber::parse("fe:00:00:01"), BrixanaSerialNumber(0xFE000001u));
  // In order: empty, one group short, wrong separators, a letter that is not a hex digit, and a
  // last group with three digits.
  for (const char* bad : {"", "FE:00:00", "FE-00-00-01", "GE:00:00:01", "FE:00:00:011"}) {
    EXPECT_THROW(BrixanaSerialNumber::parse(bad), BadRequest) << bad;
  }
}

TEST(Values, TextFormsAndEquality) {
  EXPECT_EQ(Value().text(), "None");
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).text(), "18446744073709551615");
  EXPECT_EQ(Value(-5).text(), "-5");
  EXPECT_EQ(Value(2.0).text(), "2.0");
  EXPECT_EQ(Value(1e-05).text(), "1e-05");
  EXPECT_EQ(Value(B({0x0A, 0xFF})).text(), "0aff");
  EXPECT_EQ(Value(List{1, "x", true}).text(), "1, x, True");
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  // Both have the same 64 bits, so a comparison that ignored the sign would call them equal.
  EXPECT_FALSE(Value(-1) == Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(Value(5), Value(5.0));
  EXPECT_FALSE(Value(5) == Value("5"));
  EXPECT_THROW(Value("x").as_u64(), ValueTypeError);
  // The accessors check the range and do not wrap: a negative number has no unsigned form, and the
  // largest unsigned one has no signed form.
  EXPECT_THROW(Value(-1).as_u64(), ValueTypeError);
  EXPECT_THROW(Value(std::numeric_limits<std::uint64_t>::max()).as_i64(), ValueTypeError);
}

}  // namespace
}  // namespace trel::bxp
