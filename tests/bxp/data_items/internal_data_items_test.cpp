// The internal data item catalog: its invariants, a round trip of every class, and items decoded
// from byte vectors built by hand from the item formats.
#include "bxp/data_items/internal_data_items.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

#include "bxp/data_items/internal_data_items_stated.h"

namespace trel::bxp {}  // namespace trel::bxp

namespace trel::bxp::data_items {
namespace {

using namespace trel::test;

// Checks the internal item classes from three sides: the registry and layouts against stated
// counts and sizes, an encode, decode and re-encode round trip per item class, and payloads
// written out byte by byte. The fixture registers the classes once before its tests run, since
// lookups by code read shared registries. The round trips take their values from fill and sample,
// which walk a layout and call each other for nested records. The hand-built payloads go through
// decoded, which also demands that encoding the item gives the same bytes back.
class Catalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_internal_data_items(); }
};

// Item classes are searched before record classes, so an item would win if both lists held the
// name. An unknown name gives null, which callers must check before using the result.
const ClassInfo* find_class(std::string_view name) {
  for (const ItemClass* c : internal_data_item_classes()) {
    if (c->name() == name) return c;
  }
  for (const RecordClass* c : internal_record_classes()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// A record with every field at its attribute's default (lists empty).
Record default_record(const RecordClass& cls) {
  // Built as a list builds its entries (members outside the layout at their defaults).
  Record r = static_cast<const Record&>(*cls.new_element());
  const Definition& def = cls.definition();
  // Slots are written by position in the layout. A class with an empty definition passes through
  // unchanged, because the loop body never runs.
  for (std::size_t i = 0; i < def.size(); ++i) r.set_slot(i, def[i].default_value());
  return r;
}

// Items are measured by encoding a default item and taking off the 4 header bytes (code and
// length). Records have no header of their own, so their fields are encoded bare.
std::size_t default_payload_size(const ClassInfo& cls) {
  // What is not an ItemClass is taken to be a RecordClass by the unchecked static_cast below, so a
  // third kind of ClassInfo must not be passed in.
  if (const auto* item_class = dynamic_cast<const ItemClass*>(&cls)) {
    BXPDataItem item(*item_class);
    return item._encode().size() - 4;
  }
  Bytes out;
  encode_fields(default_record(static_cast<const RecordClass&>(cls)), out);
  return out.size();
}

// --- invariants ------------------------------------------------------------------------------

TEST_F(Catalog, HoldsOneHundredSeventyFourDistinctCodesEachFoundUnderItsCode) {
  auto items = internal_data_item_classes();
  ASSERT_EQ(items.size(), 174u);
  std::set<std::uint16_t> codes;
  std::set<std::string> names;
  // Two classes sharing a code or a name would collapse into one set entry and leave 173. The
  // lookup by code also shows that the registry holds this very class object, not another with the
  // same code.
  for (const ItemClass* c : items) {
    codes.insert(c->type());
    names.insert(c->name());
    EXPECT_EQ(BXPDataItem::class_for(c->type()), c) << c->name();
  }
  EXPECT_EQ(codes.size(), 174u);
  EXPECT_EQ(names.size(), 174u);
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](auto c) { return c < 0x8000; }), 11);
  // std::set keeps its elements sorted, so begin and rbegin are the lowest and highest code.
  EXPECT_EQ(*codes.begin(), 0x000B);
  EXPECT_EQ(*codes.rbegin(), 0x80DF);
}

TEST_F(Catalog, CodesDeclaredOutOfOrderStillFindTheirClass) {
  // The expected side is the address of the class object, so a different class with an equal name
  // would not pass.
  EXPECT_EQ(BXPDataItem::class_for(0x0147), &*PinConfigurationReportV2);
  EXPECT_EQ(BXPDataItem::class_for(0x806B), &*AnchorResidualsV5);
  EXPECT_EQ(BXPDataItem::class_for(0x8027), &*UWBDiscoveryV3);
  EXPECT_EQ(BXPDataItem::class_for(0x8028), &*UWBDiscoveryV2);
  EXPECT_EQ(BXPDataItem::class_for(0x800F)->name(), "WiredDiscoveryV1");
}

TEST_F(Catalog, RecordsAreNeverRegisteredAsItems) {
  auto records = internal_record_classes();
  ASSERT_EQ(records.size(), 18u);
  std::set<std::string> record_names;
  for (const RecordClass* r : records) record_names.insert(r->name());
  EXPECT_TRUE(record_names.count("DomainInformation"));
  // Walks the registry rather than the catalog list, so a record registered by some other route
  // would be noticed too. The comparison is by name.
  for (const auto& [code, cls] : BXPDataItem::data_item_classes()) {
    EXPECT_FALSE(record_names.count(cls->name())) << cls->name() << " under 0x" << std::hex << code;
  }
}

TEST_F(Catalog, LoadingTheCatalogLoadsTheCommandModule) {
  // Nothing in this test registers commands; the fixture's call for the data items has to bring
  // them in. Code 255 leads to the base class of the command items, not to a specific command.
  EXPECT_EQ(cmd_classes().find(114), &*QueueCommandsV2);
  EXPECT_EQ(cmd_classes().find(132), &*ChangeDestinationGroup);
  EXPECT_EQ(cmd_classes().find(255), &UWBNetworkCommandItem::base_class());
}

TEST_F(Catalog, RegisteringAgainChangesNothing) {
  // Plain auto makes a copy here. A reference would compare the registry with itself and the test
  // could not fail.
  auto before = BXPDataItem::data_item_classes();
  register_internal_data_items();
  EXPECT_EQ(BXPDataItem::data_item_classes(), before);
}

TEST_F(Catalog, EveryStatedFieldCountHolds) {
  int layouts = 0;
  for (const auto& row : stated::kFieldCounts) {
    const ClassInfo* cls = find_class(row.cls);
    ASSERT_NE(cls, nullptr) << row.cls;
    EXPECT_EQ(cls->definition().size(), static_cast<std::size_t>(row.fields)) << row.cls;
    ++layouts;
  }
  // The row count guards the table itself: with rows missing, the loop above would simply check
  // less and still pass.
  EXPECT_EQ(layouts, 190);
  EXPECT_TRUE(DBChanged->definition().empty());
  EXPECT_TRUE(SwapImageCommand->definition().empty());
  EXPECT_TRUE(DomainInformation->definition().empty());
  EXPECT_EQ(UWBStackEventManagerStatsV1->definition().size(), 53u);
}

TEST_F(Catalog, EveryStatedSizeHolds) {
  for (const auto& row : stated::kSizes) {
    const ClassInfo* cls = find_class(row.cls);
    ASSERT_NE(cls, nullptr) << row.cls;
    const Definition& def = cls->definition();
    std::size_t got = 0;
    // The span of a row says which bytes its stated size covers. The first three kinds can share
    // one measurement because lists are empty by default and add nothing to the encoded size.
    switch (row.span) {
      case stated::Span::kPayload:
      case stated::Span::kFixedPart:
      case stated::Span::kElement: got = default_payload_size(*cls); break;
      // Leaves out the first field, so a 10-byte default payload that starts with a 2-byte field
      // counts as 8.
      case stated::Span::kAfterFirstField: got = default_payload_size(*cls) - def[0].size(); break;
      case stated::Span::kUpTo:
      case stated::Span::kAfterFirstUpTo: {
        // The named field is the exclusive end of the sum. A name missing from the layout gives a
        // negative index, which has to stop the test before the loop quietly adds up nothing.
        int end = def.index_of(row.field);
        ASSERT_GE(end, 0) << row.cls << "." << row.field;
        // With fields of 4, 2 and 1 bytes and the third one named, kUpTo gives 6 and
        // kAfterFirstUpTo, which starts at the second field, gives 2.
        for (int i = row.span == stated::Span::kUpTo ? 0 : 1; i < end; ++i) got += def[i].size();
        break;
      }
    }
    EXPECT_EQ(got, static_cast<std::size_t>(row.bytes)) << row.cls;
  }
}

TEST_F(Catalog, VariableFieldsAreLastAndListsLastButInTheFiveCountedItems) {
  // These five are left out of the check below because they may hold a list before their last
  // field. Another item with such a layout needs its name here and a decoder of its own.
  const std::set<std::string_view> counted = {"AcknowledgeListResponse", "MrTransmissionV1", "MrReceptionV1",
                                              "PeriodicSystemOwnershipReport", "PeriodicSystemOwnershipReportV2"};
  std::set<std::string_view> with_inner_list;
  auto check = [&](const ClassInfo& cls) {
    const Definition& def = cls.definition();
    // Written as i + 1 < size so that an empty layout is handled: size() - 1 would wrap around to
    // a huge unsigned number.
    for (std::size_t i = 0; i + 1 < def.size(); ++i) {
      // A size of 0 marks a field of variable length. Such a field takes the bytes that are left,
      // so anything placed after it could not be found again.
      EXPECT_NE(def[i].size(), 0u) << cls.name() << "." << def[i].name() << " is not last";
      if (def[i].is_list()) with_inner_list.insert(cls.name());
    }
  };
  for (const ItemClass* c : internal_data_item_classes()) {
    if (!counted.count(c->name())) check(*c);
  }
  for (const RecordClass* c : internal_record_classes()) check(*c);
  EXPECT_TRUE(with_inner_list.empty());
}

TEST_F(Catalog, ParticleUpdaterStatsCarriesItsTwoTextTables) {
  // The texts are looked up by position, so the "?" entries at 0 and 9 hold places: dropping the
  // one at 9 would move "too big" from 10 to 9.
  const List& status = ParticleUpdaterStats->extra("status_strings").as_list();
  ASSERT_EQ(status.size(), 17u);
  EXPECT_EQ(status[0].as_str(), "?");
  EXPECT_EQ(status[3].as_str(), "complete");
  EXPECT_EQ(status[9].as_str(), "?");
  EXPECT_EQ(status[10].as_str(), "too big");
  EXPECT_EQ(status[16].as_str(), "cannot load program");
  const List& images = ParticleUpdaterStats->extra("image_names").as_list();
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].as_str(), "recovery");
  EXPECT_EQ(images[3].as_str(), "almanac");
}

// --- a round trip of every class -------------------------------------------------------------

bool has_inner_list(const Definition& def) {
  // The last field is deliberately not looked at: a list there can run to the end of the payload
  // and needs no count to bound it.
  for (std::size_t i = 0; i + 1 < def.size(); ++i) {
    if (def[i].is_list()) return true;
  }
  return false;
}

// Declared ahead because fill and sample call each other: a field holding records has them filled
// in turn, one level deeper each time.
Value sample(const DataItemAttribute& a, int i);

// Every field of an object set to a sample value. Lists get one element where they are the last
// field of a layout without counted lists (their own codecs keep counts in step).
void fill(Object& obj, int seed) {
  const Definition& def = obj.definition();
  bool counted = has_inner_list(def);
  for (std::size_t i = 0; i < def.size(); ++i) {
    if (def[i].is_list() && counted) {
      obj.set_slot(i, List{});
      continue;
    }
    // Adding the position to the seed gives neighbouring fields different values, so two fields
    // swapped in a codec show up as a mismatch.
    obj.set_slot(i, sample(def[i], seed + static_cast<int>(i)));
  }
  // A record sized on the wire by its own interface count keeps that count in step with its list.
  int count = def.index_of("num_interfaces");
  // Must run after the loop, which has put a sample number in the count and one element in the
  // list. Left alone, the count would make the decoder expect more interfaces than were written.
  // Items with a num_interfaces field keep the sampled number, as the cast lets records through
  // and nothing else.
  if (count >= 0 && dynamic_cast<const Record*>(&obj) && def[def.size() - 1].is_list()) {
    obj.set_slot(static_cast<std::size_t>(count), Value(obj.peek(def.size() - 1)->as_list().size()));
  }
}

Value sample(const DataItemAttribute& a, int i) {
  // Every byte of the pattern differs, so wrong byte order is visible. For i = 0 a 16-bit field
  // gets 0x0708 and for i = 1 it gets 0x0E10.
  const std::uint64_t u = 0x0102030405060708ull * static_cast<std::uint64_t>(i + 1);
  if (dynamic_cast<const DIUInt8Attr*>(&a)) return Value(u & 0xFF);
  if (dynamic_cast<const DIUInt16Attr*>(&a)) return Value(u & 0xFFFF);
  if (dynamic_cast<const DIUInt32Attr*>(&a)) return Value(u & 0xFFFFFFFF);
  // The top bit is forced on to give a value above the signed 64-bit maximum, which a detour
  // through a signed integer would turn negative.
  if (dynamic_cast<const DIUInt64Attr*>(&a)) return Value(u | (1ull << 63));
  // The remainder keeps the value between -100 and -1, inside the signed 8-bit range whatever the
  // position: i = 119 gives -20.
  if (dynamic_cast<const DIInt8Attr*>(&a)) return Value(std::int64_t{-1 - i % 100});
  // This and the two wider kinds below start beyond the next smaller type: -300 needs more than 8
  // bits, -70000 more than 16 and -5000000000 more than 32.
  if (dynamic_cast<const DIInt16Attr*>(&a)) return Value(std::int64_t{-300 - i});
  if (dynamic_cast<const DIInt32Attr*>(&a)) return Value(std::int64_t{-70000 - i});
  if (dynamic_cast<const DIInt64Attr*>(&a)) return Value(std::int64_t{-5000000000LL - i});
  // Halves of small numbers are exact in single precision, so the value compares equal after the
  // round trip. The double below is mostly inexact in single precision, which would reveal a
  // narrowing.
  if (dynamic_cast<const DIFloatAttr*>(&a)) return Value(0.5 + i);
  if (dynamic_cast<const DIDoubleAttr*>(&a)) return Value(0.1 * i - 7.25);
  if (dynamic_cast<const DIBoolAttr*>(&a)) return Value(true);
  if (dynamic_cast<const DISerialNumberAttr*>(&a)) return Value(BrixanaSerialNumber(0xFE000000u + i));
  // The fill byte runs from 0xA0 to 0xAF and the length comes from the attribute, as a
  // fixed-length field has to be given its full size.
  if (dynamic_cast<const DIFixedLengthBytesAttr*>(&a)) return Value(Bytes(a.size(), 0xA0 + i % 16));
  if (dynamic_cast<const DIFixedLengthStrAttr*>(&a)) return Value("v" + std::to_string(i));
  if (dynamic_cast<const DIVariableLengthBytesAttr*>(&a)) return Value(B({1, 2, 3, i & 0xFF}));
  if (dynamic_cast<const DIVariableLengthStrAttr*>(&a)) return Value("text " + std::to_string(i));
  if (dynamic_cast<const DISerialNumberListAttr*>(&a)) {
    return Value(List{Value(BrixanaSerialNumber(1 + i)), Value(BrixanaSerialNumber(2 + i))});
  }
  if (dynamic_cast<const DIUInt16ListAttr*>(&a)) return Value(List{Value(7u + i), Value(65535u)});
  if (const auto* list = dynamic_cast<const DIListAttr*>(&a)) {
    const auto* rc = dynamic_cast<const RecordClass*>(&list->element_class());
    if (!rc) return Value(List{});  // command items: their container has its own codec
    // One record is enough to exercise the element codec. Its seed is moved on by one so that its
    // fields do not simply repeat those of the enclosing object.
    Record r = default_record(*rc);
    fill(r, i + 1);
    return Value(List{Value(std::move(r))});
  }
  // A kind that matched none of the casts above and does not hold an object is returned at its
  // default, so a new attribute kind is tested with that value until it gets a line here.
  Value v = a.default_value();  // record-valued kinds: the default record, every field sampled
  if (v.is_object()) {
    Object& obj = v.as_object();
    if (obj.definition().empty()) {  // DomainInformation: fields without a layout
      obj.set("nt64", Value(u));
      obj.set("domaint", Value(u >> 1));
      obj.set("quality", Value(std::int64_t{-2} - i));
      // 0.375 is a sum of powers of two and survives the 4-byte slope unchanged; 0.1 would come
      // back slightly different and fail the comparison.
      obj.set("slope", Value(0.375));
      obj.set("intercept", Value(std::int64_t{-1}));
    } else {
      fill(obj, i + 3);
    }
  }
  return v;
}

// A suite of its own, so it needs its own registration: the Catalog fixture's setup does not run
// for it, for instance when a filter selects these tests alone.
class EveryClass : public ::testing::TestWithParam<const ItemClass*> {
 protected:
  static void SetUpTestSuite() { register_internal_data_items(); }
};

// Code and payload length are 16-bit little-endian: bytes 3C 80 mean code 0x803C. The caller
// passes di_size after encoding, when it must equal the length without the 4 header bytes. A
// failed ASSERT leaves this helper but not the test that called it.
void expect_framed(const Bytes& frame, const ItemClass& cls, std::size_t di_size) {
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(frame[0] | frame[1] << 8, cls.type());
  EXPECT_EQ(static_cast<std::size_t>(frame[2] | frame[3] << 8), frame.size() - 4);
  EXPECT_EQ(di_size, frame.size() - 4);
}

void expect_same_fields(const BXPDataItem& a, const BXPDataItem& b) {
  // Checked first because the loop reads both items by the attribute names of the first one, which
  // makes sense only when they share a class.
  ASSERT_EQ(&a.item_class(), &b.item_class());
  for (const auto& attr : a.definition()) {
    EXPECT_EQ(a.get(attr->name()), b.get(attr->name())) << a.class_name() << "." << attr->name();
  }
}

// A counted list that is not the last field needs the item's own decoder, which bounds it by its
// count; until that decoder is bound the generic one would hand the list every byte after it.
bool waits_for_own_decoder(const ItemClass& cls) { return has_inner_list(cls.definition()) && !cls.hooks().decode; }

TEST_P(EveryClass, DefaultsEncodeDecodeAndEncodeAgain) {
  const ItemClass& cls = *GetParam();
  if (waits_for_own_decoder(cls)) GTEST_SKIP() << cls.name() << " has no own decoder yet";
  BXPDataItem item(cls);
  Bytes frame = item._encode();
  expect_framed(frame, cls, item.di_size);
  // decode takes the code separately and the payload alone, hence the 4 header bytes are cut off.
  BXPDataItem back = BXPDataItem::decode(cls.type(), ByteView(frame).subspan(4));
  expect_same_fields(item, back);
  EXPECT_EQ(back._encode(), frame);
}

TEST_P(EveryClass, SampleValuesEncodeDecodeAndEncodeAgain) {
  const ItemClass& cls = *GetParam();
  if (waits_for_own_decoder(cls)) GTEST_SKIP() << cls.name() << " has no own decoder yet";
  BXPDataItem item(cls);
  // Defaults are largely zeros, among which a field read at the wrong offset can still look right.
  // Distinct values in neighbouring fields expose that.
  fill(item, 1);
  Bytes frame = item._encode();
  expect_framed(frame, cls, item.di_size);
  BXPDataItem back = BXPDataItem::decode(cls.type(), ByteView(frame).subspan(4));
  expect_same_fields(item, back);
  EXPECT_EQ(back._encode(), frame);
}

// gtest reads this list while it sets up the parameterized tests, before SetUpTestSuite runs, so
// the list must be complete without the registration call. The class names become test names and
// therefore have to be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Catalog, EveryClass,
                         ::testing::ValuesIn(internal_data_item_classes().begin(), internal_data_item_classes().end()),
                         [](const auto& info) { return info.param->name(); });

// --- byte vectors built by hand --------------------------------------------------------------

BXPDataItem decoded(const ItemClass& cls, const Bytes& payload) {
  // The payload is given without its header, which is rebuilt below for the comparison. The checks
  // do not stop the caller, so a mismatch here is reported along with the caller's own field
  // checks.
  BXPDataItem item = BXPDataItem::decode(cls.type(), payload);
  EXPECT_EQ(&item.item_class(), &cls);
  Bytes frame = item._encode();  // and the same bytes come back, framed
  EXPECT_EQ(frame, cat({le<std::uint16_t>(cls.type()), le<std::uint16_t>(static_cast<std::uint16_t>(payload.size())),
                        payload}));
  return item;
}

TEST_F(Catalog, FixedSizePinStateReport) {
  auto item = decoded(PinStateReportV1, B({0x01, 0x02, 0x03, 0x04, 0x9F, 0x0F}));
  EXPECT_EQ(item.get_u64("gnt"), 0x04030201u);
  EXPECT_EQ(item.get_u64("pin_bank"), 0x9Fu);
  EXPECT_EQ(item.get_u64("pin_mask"), 0x0Fu);
}

TEST_F(Catalog, PinStateReportV3CarriesA64BitNt64AndConfigurationReportV3A32BitOne) {
  // 1 << 40 does not fit 32 bits, so reading it back proves the 8-byte width. The configuration
  // report has 4 + 4 + 2 = 10 fixed bytes, which leaves none for its list.
  auto state = decoded(PinStateReportV3, cat({le<std::uint32_t>(7), le<std::uint64_t>(1ull << 40), B({3, 0xFF})}));
  EXPECT_EQ(state.get_u64("nt64"), 1ull << 40);
  auto config = decoded(PinConfigurationReportV3,
                        cat({le<std::uint32_t>(7), le<std::uint32_t>(0x11223344), B({3, 0xFF})}));
  EXPECT_EQ(config.get_u64("nt64"), 0x11223344u);
  EXPECT_TRUE(config.get_list("pin_configurations").empty());
}

TEST_F(Catalog, TrailingBytesOfAUserDefinedCommand) {
  // The first four bytes are little-endian, so 44 33 22 11 reads as 0x11223344. After the one-byte
  // command type, whatever remains is the payload, and five bytes in total leave it empty.
  auto item = decoded(UserDefinedCommandV1, B({0x44, 0x33, 0x22, 0x11, 7, 0xAA, 0xBB}));
  EXPECT_EQ(item.get_serial("serial_number").as_int(), 0x11223344u);
  EXPECT_EQ(item.get_u64("command_type"), 7u);
  EXPECT_EQ(item.get_bytes("payload"), B({0xAA, 0xBB}));
  auto empty = decoded(UserDefinedCommandV1, B({0, 0, 0, 0, 1}));
  EXPECT_TRUE(empty.get_bytes("payload").empty());
}

TEST_F(Catalog, TrailingTextOfADiagnosticAlert) {
  // The fixed part takes 4 + 2 + 1 = 7 bytes and the text is the three bytes left over, with
  // neither a length prefix nor a terminator.
  auto item = decoded(DiagnosticAlert, cat({le<std::uint32_t>(42), le<std::uint16_t>(0x0102), B({1, 'h', 'o', 't'})}));
  EXPECT_EQ(item.get_serial("serial_number").as_int(), 42u);
  EXPECT_EQ(item.get_u64("diagnostic_code"), 0x0102u);
  EXPECT_EQ(item.get_u64("state"), 1u);
  EXPECT_EQ(item.get_str("message"), "hot");
}

TEST_F(Catalog, TrailingListOfPinConfigEntries) {
  // Six fixed bytes come first, then one byte per entry. The number of entries follows from the
  // bytes left, so the final 0x00 is an entry and not padding.
  auto item = decoded(PinConfigurationReportV1, cat({le<std::uint32_t>(9), B({0x1F, 0x03, 0x2B, 0xFF, 0x00})}));
  const List& entries = item.get_list("pin_configurations");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].as<Record>().get_u64("data"), 0x2Bu);
  EXPECT_EQ(entries[1].as<Record>().get_u64("data"), 0xFFu);
  EXPECT_EQ(entries[2].as<Record>().get_u64("data"), 0u);
  EXPECT_EQ(entries[0].as<Record>().class_name(), "PinConfig");
}

TEST_F(Catalog, TrailingListOfTwoPortsMakesATenBytePowerReport) {
  auto item = decoded(PowerReport, cat({B({0x03, 0x01}), le<std::uint16_t>(12000), le<std::uint16_t>(350),
                                        le<std::uint16_t>(11900), le<std::uint16_t>(0)}));
  // Two fixed bytes and two ports of 2 + 2 bytes each: 2 + 2 * 4 = 10.
  EXPECT_EQ(item.di_size, 10u);
  const List& ports = item.get_list("port_information");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].as<Record>().get_u64("voltage"), 12000u);
  EXPECT_EQ(ports[0].as<Record>().get_u64("current"), 350u);
  EXPECT_EQ(ports[1].as<Record>().get_u64("voltage"), 11900u);
}

TEST_F(Catalog, SerialNumberListOfASystemOwnershipReply) {
  auto item = decoded(SystemOwnershipReply, cat({B({5, 64, 9}), le<std::uint16_t>(2), le<std::uint32_t>(0xFE000001),
                                                 le<std::uint32_t>(0x00000102)}));
  EXPECT_EQ(item.get_u64("tag_count"), 2u);
  const List& serials = item.get_list("serial_numbers");
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials[0].as_serial().as_int(), 0xFE000001u);
  EXPECT_EQ(serials[1].as_serial().as_int(), 0x102u);
}

// The parameter types set the layout, because le writes as many bytes as its argument has: 8 + 8 +
// 8 + 4 + 8 = 36. Making slope a double would give 40.
Bytes domain_bytes(std::uint64_t nt64, std::uint64_t domaint, std::int64_t quality, float slope,
                   std::int64_t intercept) {
  return cat({le(nt64), le(domaint), le(quality), le(slope), le(intercept)});
}

TEST_F(Catalog, ClockDomainIsTwoThirtySixByteRecords) {
  Bytes payload = cat({domain_bytes(1, 2, -3, 0.5f, -4), domain_bytes(0xFFFFFFFFFFFFFFFFull, 10, 20, -1.25f, 30)});
  ASSERT_EQ(payload.size(), 72u);
  auto item = decoded(ClockDomain, payload);
  // These are references into the item, which has to stay alive while they are used.
  const auto& proc = item.get("proc_domain").as<Record>();
  const auto& radio = item.get("radio_domain").as<Record>();
  EXPECT_EQ(proc.get_u64("nt64"), 1u);
  EXPECT_EQ(proc.get_u64("domaint"), 2u);
  EXPECT_EQ(proc.get_i64("quality"), -3);
  EXPECT_EQ(proc.get_double("slope"), 0.5);
  EXPECT_EQ(proc.get_i64("intercept"), -4);
  EXPECT_EQ(radio.get_u64("nt64"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(radio.get_double("slope"), -1.25);
  EXPECT_EQ(radio.get_i64("intercept"), 30);
  EXPECT_EQ(proc.text(), "1, 2, -3, 0.5, -4");
}

TEST_F(Catalog, DomainInformationDefaultsAndTheirThirtySixZeroBytes) {
  Record info = DomainInformation->construct();
  EXPECT_EQ(info.text(), "0, 0, 0, 0.0, 0");
  DIDomainInfoAttr attr("proc_domain");
  EXPECT_EQ(attr.format(), "QQqfq");
  // Sized without alignment padding: the 8-byte intercept directly follows the 4-byte slope.
  EXPECT_EQ(attr.size(), 36u);
  EXPECT_EQ(attr._encode(Value(info)), Bytes(36, 0));
  // Given 40 bytes, the decoder takes 36 and reports that, so the next field can start at the
  // right place. One byte too few is an error rather than a partly filled record.
  auto [value, used] = attr._decode(Bytes(40, 0));
  EXPECT_EQ(used, 36u);
  EXPECT_EQ(value.text(), "0, 0, 0, 0.0, 0");
  EXPECT_THROW(attr._decode(Bytes(35, 0)), DecodeError);
  EXPECT_THROW(DomainInformation->construct(RecordArgs{{Value(1)}, {}}), ArgumentError);
}

TEST_F(Catalog, DomainInformationKeepsSinglePrecisionAndRefusesValuesOutOfRange) {
  DIDomainInfoAttr attr("radio_domain");
  Record info = DomainInformation->construct();
  info.set("slope", Value(0.1));
  info.set("quality", Value(std::int64_t{-7}));
  auto [value, used] = attr._decode(attr._encode(Value(info)));
  // The slope travels as a 4-byte float, so 0.1 returns as the nearest single-precision value
  // widened to double. Comparing with plain 0.1 would fail.
  EXPECT_EQ(value.as<Record>().get_double("slope"), static_cast<double>(0.1f));
  EXPECT_EQ(value.as<Record>().get_i64("quality"), -7);
  info.set("nt64", Value(std::int64_t{-1}));
  EXPECT_THROW(attr._encode(Value(info)), EncodeError);
  // Puts a valid value back so that the next failure can come only from the slope. 1e39 lies above
  // the largest single-precision number, about 3.4e38.
  info.set("nt64", Value(0));
  info.set("slope", Value(1e39));
  EXPECT_THROW(attr._encode(Value(info)), EncodeError);
  info.set("slope", Value("flat"));
  EXPECT_THROW(attr._encode(Value(info)), EncodeError);
  EXPECT_THROW(attr._encode(Value(PinConfig->construct())), EncodeError);
}

TEST_F(Catalog, EachClockDomainItemGetsItsOwnDefaultRecords) {
  BXPDataItem a(ClockDomain);
  BXPDataItem b(ClockDomain);
  // If the default record were shared between items, this change would show up in b as well.
  a.at("proc_domain").as<Record>().set("nt64", Value(5u));
  EXPECT_EQ(b.get("proc_domain").as<Record>().get_u64("nt64"), 0u);
  EXPECT_EQ(a._encode().size(), 4u + 72u);
}

TEST_F(Catalog, SignedAndDoubleFieldsOfTheTimeModel) {
  // Eight 0xFF bytes are -1 when read as signed. The sizes add up to 8 + 8 + 8 + 1 = 25.
  auto item = decoded(LumendTimeModelStats, cat({Bytes(8, 0xFF), le<std::int64_t>(123456789), le(1.5), B({1})}));
  EXPECT_EQ(item.di_size, 25u);
  EXPECT_EQ(item.get_i64("calculated_nt"), -1);
  EXPECT_EQ(item.get_i64("reported_nt"), 123456789);
  EXPECT_EQ(item.get_double("slope"), 1.5);
  EXPECT_EQ(item.get_u64("nt_was_used"), 1u);
}

TEST_F(Catalog, FixedLengthTextAndBytesOfAnImageNotification) {
  // The text field is filled up to 32 bytes with zeros, which must not appear in the decoded
  // string. Raw byte fields are not trimmed: hardware_match starts with a zero byte and keeps it.
  Bytes version(32, 0);
  std::memcpy(version.data(), "4.1.7", 5);
  Bytes sha(20, 0x5A);
  Bytes match(20);
  for (int i = 0; i < 20; ++i) match[i] = static_cast<std::uint8_t>(i);
  auto item = decoded(ImageNotificationV1, cat({B({2}), version, sha, le<std::uint32_t>(100000), le<std::uint16_t>(512),
                                                le<std::uint32_t>(0xFE000010), match}));
  // 1 + 32 + 20 + 4 + 2 + 4 + 20 = 83.
  EXPECT_EQ(item.di_size, 83u);
  EXPECT_EQ(item.get_u64("image_type"), 2u);
  EXPECT_EQ(item.get_str("image_version"), "4.1.7");
  EXPECT_EQ(item.get_bytes("image_sha1"), sha);
  EXPECT_EQ(item.get_u64("image_size"), 100000u);
  EXPECT_EQ(item.get_u64("sector_size"), 512u);
  EXPECT_EQ(item.get_serial("image_serial").as_int(), 0xFE000010u);
  EXPECT_EQ(item.get_bytes("hardware_match"), match);
}

TEST_F(Catalog, SignedFieldsOfAnchorResidualsV5) {
  // Negative numbers sit among unsigned ones of the same widths, so a field declared with the
  // wrong sign or shifted by a few bytes gives a different value.
  auto item = decoded(AnchorResidualsV5,
                      cat({le<std::uint32_t>(1), le<std::uint32_t>(2), B({3, 4}), le<std::uint64_t>(5),
                           le<std::int32_t>(-6), le<std::uint32_t>(7), le<std::int32_t>(-8), le<std::uint16_t>(9),
                           le<std::int16_t>(-10), le<std::int16_t>(-11)}));
  EXPECT_EQ(item.di_size, 36u);
  EXPECT_EQ(item.get_u64("status"), 4u);
  EXPECT_EQ(item.get_i64("twr_distance"), -6);
  EXPECT_EQ(item.get_i64("adjustment_magnitude"), -8);
  EXPECT_EQ(item.get_u64("sequence"), 9u);
  EXPECT_EQ(item.get_i64("first_path"), -10);
  EXPECT_EQ(item.get_i64("total_path"), -11);
}

TEST_F(Catalog, NumInterfacesIsSignedInSelfCalibrationV2AndUnsignedInV4) {
  // The same byte 0xFF is -1 here and 255 in V4, where one more byte, the channel, follows it.
  Bytes v2 = cat({le<std::uint64_t>(1), Bytes(6 * 4, 0), Bytes(6 * 8, 0), B({0xFF})});
  EXPECT_EQ(decoded(SelfCalibrationDebugV2, v2).get_i64("num_interfaces"), -1);
  Bytes v4 = cat({le<std::uint32_t>(2), le<std::uint64_t>(1), Bytes(6 * 4, 0), Bytes(6 * 8, 0), B({0xFF, 11})});
  auto item = decoded(SelfCalibrationDebugV4, v4);
  EXPECT_EQ(item.get_u64("num_interfaces"), 255u);
  EXPECT_EQ(item.get_u64("channel"), 11u);
}

TEST_F(Catalog, NestedListOfOneRadarPositionRecordWithTwoInterfaces) {
  Bytes header = cat({le<std::uint32_t>(0xFE0000AA), le<std::uint64_t>(1000), B({7}), le<std::uint32_t>(2500),
                      le<std::uint16_t>(3), B({1})});
  ASSERT_EQ(header.size(), 20u);
  // The last byte is this record's interface count. It must match the number of interface blocks
  // appended after the record, as it tells the decoder where the inner list ends.
  Bytes position = cat({B({5}), le<std::uint16_t>(90), le<std::uint16_t>(45), le<std::uint16_t>(8),
                        le<std::uint32_t>(77), le<std::uint16_t>(1), le<std::uint16_t>(2), le<std::uint16_t>(3),
                        B({2})});
  ASSERT_EQ(position.size(), 18u);
  // One interface takes 8 + 4 * 4 + 1 = 25 bytes, so the payload is 20 + 18 + 2 * 25 = 88. The f
  // suffixes matter: plain doubles would take 8 bytes each.
  auto interface = [](std::uint64_t dt, float phase, std::uint8_t status) {
    return cat({le(dt), le(phase), le(1.0f), le(2.0f), le(0.75f), B({status})});
  };
  Bytes payload = cat({header, position, interface(111, 0.5f, 1), interface(222, -0.5f, 0)});
  ASSERT_EQ(payload.size(), 88u);
  auto item = decoded(RadarDebugV5, payload);
  EXPECT_EQ(item.get_u64("tx_sequence"), 7u);
  EXPECT_EQ(item.get_u64("distance"), 2500u);
  const List& positions = item.get_list("position_data");
  ASSERT_EQ(positions.size(), 1u);
  const auto& pos = positions[0].as<Record>();
  EXPECT_EQ(pos.get_u64("channel"), 5u);
  EXPECT_EQ(pos.get_u64("sum_of_phase_error"), 77u);
  EXPECT_EQ(pos.get_u64("num_interfaces"), 2u);
  const List& interfaces = pos.get_list("interface_data");
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].as<Record>().class_name(), "RadarInterfaceDataV4");
  EXPECT_EQ(interfaces[0].as<Record>().get_u64("rx_dt"), 111u);
  EXPECT_EQ(interfaces[1].as<Record>().get_double("rx_phase"), -0.5);
  EXPECT_EQ(interfaces[1].as<Record>().get_double("weight"), 0.75);
}

TEST_F(Catalog, EthernetStatusPortsAreThirtyByteRecords) {
  Bytes port = cat({B({1, 0x81, 2}), le<std::uint64_t>(1000), le<std::uint64_t>(3), le<std::uint64_t>(900), B({0}),
                    le<std::uint16_t>(4)});
  ASSERT_EQ(port.size(), 30u);
  auto item = decoded(EthernetStatus, cat({le<std::uint32_t>(48000), B({1}), port}));
  EXPECT_EQ(item.get_u64("node_voltage"), 48000u);
  EXPECT_TRUE(item.get_bool("downstream_timeout"));
  const List& ports = item.get_list("port_status");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].as<Record>().get_u64("port_rx_good_count"), 1000u);
  EXPECT_EQ(ports[0].as<Record>().get_u64("link_state_change_count"), 4u);
  // With only the five fixed bytes present, the port list is empty and no error is raised.
  EXPECT_TRUE(decoded(EthernetStatus, B({0, 0, 0, 0, 0})).get_list("port_status").empty());
}

TEST_F(Catalog, APayloadFieldNamedTypeLeavesTheItemsCode) {
  // The field named "type" is reached through get_u64 and set, the item's code through type().
  // Setting the field must leave the code in the frame header alone: CacheRequest still begins
  // with 5A 80, and 0x0102 lands in the last two bytes.
  auto bridge = decoded(BridgeCommand, cat({B({5}), le<std::uint16_t>(2), B({0xDE, 0xAD})}));
  EXPECT_EQ(bridge.get_u64("type"), 5u);
  EXPECT_EQ(bridge.type(), 0x803C);
  BXPDataItem cache(CacheRequest);
  cache.set("transaction_id", Value(9u));
  cache.set("type", Value(0x0102u));
  EXPECT_EQ(cache._encode(), B({0x5A, 0x80, 6, 0, 9, 0, 0, 0, 0x02, 0x01}));
}

TEST_F(Catalog, EmptyAndAbsentLayouts) {
  // An item without fields is a bare header with length 0, and an empty payload must decode
  // without error.
  auto changed = decoded(DBChanged, {});
  EXPECT_EQ(changed._encode(), B({0x2B, 0x80, 0, 0}));
  BXPDataItem swap(SwapImageCommand);
  EXPECT_EQ(swap._encode(), B({0xD7, 0x80, 0, 0}));
}

TEST_F(Catalog, TheSamePayloadDecodesAsNetworkOrDebugTraffic) {
  Bytes payload = cat({le<std::uint32_t>(0x0A000001), le<std::uint16_t>(7671)});
  // The payload carries nothing that tells the two apart; the class is chosen by the code alone.
  auto network = decoded(NetworkTraffic, payload);
  auto debug = decoded(DebugTraffic, payload);
  EXPECT_EQ(network.get("server_ip"), debug.get("server_ip"));
  EXPECT_EQ(network.get("server_port"), debug.get("server_port"));
  EXPECT_NE(network.type(), debug.type());
}

TEST_F(Catalog, WiredDiscoveryInAPacketIsFoundByItsCode) {
  BXP packet(BrixanaSerialNumber(0x01020304u));
  BXPDataItem wired(WiredDiscoveryV1);
  wired.set("hardware_version", Value(0x25u));
  // Bits 58 and 63 lie outside the lower 32 bits and bit 63 is the sign bit of a signed 64-bit
  // number, so a narrowed or signed field would not return this value.
  wired.set("capabilities", Value((1ull << 58) | (1ull << 63)));
  wired.set("payload", Value(B({0, 0, 0x12, 0x34})));
  packet.add_data_item(wired);
  Bytes datagram = packet.encode();
  BXP back = BXP::decode(datagram);
  auto found = back.data_items_by_type(WiredDiscoveryV1->type());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->get_u64("capabilities"), (1ull << 58) | (1ull << 63));
  EXPECT_EQ(found[0]->get_bytes("payload"), B({0, 0, 0x12, 0x34}));
  // The serial was given to the packet, not to the item, so decoding has to pass it on from the
  // packet header to the items inside.
  EXPECT_EQ(found[0]->bxp_header_serial, BrixanaSerialNumber(0x01020304u));
}

}  // namespace
}  // namespace trel::bxp::data_items
