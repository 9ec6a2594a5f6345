// Network command items: construction, lazy decoding, both wire forms, the text form, and the
// command registry and module registration (on registries of the test's own).
#include <thread>

#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

#include "bxp/internal_network_commands.h"

namespace trel::bxp {

namespace {

using namespace trel::test;

const BrixanaSerialNumber D = BrixanaSerialNumber(0x11223344u);

const CommandClassDecl TwoFields{"TwoFields", 0x10, {DIUInt8Attr("a"), DIUInt32Attr("b")}};
const RecordClassDecl Elem{"Elem", {DIUInt8Attr("v")}};
const CommandClassDecl WithList{"WithList", 200, {DIUInt8Attr("x"), DIListAttr("items", Elem)}};
// The field names match members of the item itself, so a mix-up between the two would show.
const CommandClassDecl NamedTypeLength{"NamedTypeLength", 0x63, {DIUInt16Attr("type"), DIUInt8Attr("length")}};

TEST(CommandItem, BaseClassHasCode255AndOneBytesField) {
  const CommandClass& base = UWBNetworkCommandItem::base_class();
  EXPECT_EQ(base.type(), 255);
  EXPECT_EQ(base.name(), "UWBNetworkCommandItem");
  ASSERT_EQ(base.definition().size(), 1u);
  EXPECT_EQ(base.definition()[0].name(), "data");
  EXPECT_EQ(base.definition()[0].format(), "s");
  // The code takes one byte on the wire, so a class with code 256 is refused when it is made.
  EXPECT_THROW(CommandClass("Wide", 256, {}), std::invalid_argument);
}

TEST(CommandItem, ConstructionSetsMembersAndDecodesNothing) {
  UWBNetworkCommandItem item(UWBNetworkCommandItem::base_class(), D, 3, B({1, 2, 3}), 2);
  EXPECT_EQ(item.header_sequence, 0);
  EXPECT_EQ(item.header_destination_group, D);
  EXPECT_EQ(item.length, 3);
  EXPECT_EQ(item.cmd_size, 3u);
  EXPECT_EQ(item.indent_depth, 2);
  EXPECT_EQ(item.cmd_name(), "UWBNetworkCommandItem");
  // Asking whether a field is held does not start the decoding, so the payload is still there on
  // the next line. Reading the field decodes it and lets the payload go.
  EXPECT_FALSE(item.holds("data"));
  EXPECT_TRUE(item.cmd_data());

  EXPECT_EQ(item.get_bytes("data"), B({1, 2, 3}));
  EXPECT_FALSE(item.cmd_data());
  // The short form is the code, a one-byte length and the payload, without the destination.
  EXPECT_EQ(*item._encode(), B({0xFF, 3, 1, 2, 3}));
  // The long form puts the four destination bytes first, low byte first, and widens the length to
  // two bytes.
  EXPECT_EQ(*item._encode(2), B({0x44, 0x33, 0x22, 0x11, 0xFF, 3, 0, 1, 2, 3}));
  EXPECT_EQ(UWBNetworkCommandItem(TwoFields, -1, 0).header_destination_group.as_int(), 0xFFFFFFFFu);
  EXPECT_THROW(UWBNetworkCommandItem(TwoFields, 0x100000000ll, 0), EncodeError);
}

TEST(CommandItem, FirstReadOfAnyFieldDecodesAllFields) {
  UWBNetworkCommandItem item(TwoFields, D, 5, B({7, 1, 0, 0, 0}));
  EXPECT_FALSE(item.holds("a"));
  EXPECT_FALSE(item.holds("b"));
  // The read asks for b, but a comes first in the payload and is stored by the same pass.
  EXPECT_EQ(item.get("b").as_u64(), 1u);
  EXPECT_TRUE(item.holds("a"));
  EXPECT_EQ(item.get("a").as_u64(), 7u);
  EXPECT_FALSE(item.cmd_data());
}

TEST(CommandItem, OtherLengthBytesGiveNothingButSetTheSize) {
  for (int length_bytes : {0, 3, -1}) {
    UWBNetworkCommandItem item(UWBNetworkCommandItem::base_class(), D, 9, B({1, 2}));
    // A deliberately wrong size shows that encoding works it out anew. It ends as 2, the real
    // payload size, not the 9 given at construction.
    item.cmd_size = 99;
    EXPECT_FALSE(item._encode(length_bytes)) << length_bytes;
    EXPECT_EQ(item.cmd_size, 2u);
  }
}

TEST(CommandItem, ShortFormHoldsAtMost255PayloadBytesLongFormAtMost65535) {
  // The sizes sit on both sides of the one-byte and the two-byte length limit.
  for (std::size_t n : {255u, 256u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    UWBNetworkCommandItem item(UWBNetworkCommandItem::base_class(), D, 0, Bytes(n, 0xAB));
    if (n <= 255) {
      EXPECT_EQ(item._encode(1)->size(), n + 2);
    } else {
      EXPECT_THROW(item._encode(1), EncodeError);
      EXPECT_EQ(item.cmd_size, n);  // set before the header refused it
    }
    if (n <= 65535) {
      // The 7 extra bytes are four for the destination, one for the code and two for the length.
      EXPECT_EQ(item._encode(2)->size(), n + 7);
    } else {
      EXPECT_THROW(item._encode(2), EncodeError);
    }
  }
}

TEST(CommandItem, SurplusPayloadIsDroppedAndLengthKept) {
  // The two fields need 1 + 4 = 5 bytes. The three 9s are dropped by the decode, and since
  // encoding writes from the fields they do not come back. The length member still tells what was
  // received.
  UWBNetworkCommandItem item(TwoFields, D, 8, B({1, 2, 0, 0, 0, 9, 9, 9}));
  EXPECT_EQ(*item._encode(), B({0x10, 5, 1, 2, 0, 0, 0}));
  EXPECT_EQ(item.cmd_size, 5u);
  EXPECT_EQ(item.length, 8);
}

TEST(CommandItem, ItemWithoutPayloadTakesDefaultsAndOwnLists) {
  UWBNetworkCommandItem a(WithList, D, 0);
  UWBNetworkCommandItem b(WithList, D, 0);
  EXPECT_EQ(a.get("x"), Value(0));
  // The change goes into this item's own list; the other item of the same class stays empty.
  a.list("items").push_back(Value(Elem->construct({{5}, {}})));
  EXPECT_EQ(a.get_list("items").size(), 1u);
  EXPECT_EQ(b.get_list("items").size(), 0u);
  EXPECT_EQ(*UWBNetworkCommandItem(TwoFields, D, 0)._encode(), B({0x10, 5, 0, 0, 0, 0, 0}));
}

TEST(CommandItem, AssignmentBeforeTheFirstReadIsReplacedByTheDecode) {
  UWBNetworkCommandItem item(TwoFields, D, 5, B({7, 1, 0, 0, 0}));
  item.set("a", 42);
  EXPECT_EQ(item.get("b").as_u64(), 1u);  // b is unset: decoding runs and replaces a
  EXPECT_EQ(item.get("a").as_u64(), 7u);
  // The payload is gone after the first decode, so nothing is left that could replace this
  // assignment.
  item.set("a", 42);
  EXPECT_EQ(item.get("a").as_u64(), 42u);
  EXPECT_EQ(*item._encode(), B({0x10, 5, 42, 1, 0, 0, 0}));
}

TEST(CommandItem, MisspeltNameDecodesThenFails) {
  UWBNetworkCommandItem item(TwoFields, D, 5, B({7, 1, 0, 0, 0}));
  // A name that is not held looks like a field not yet decoded, so the payload is decoded first
  // and only then is the name found to be unknown.
  EXPECT_THROW(item.get("start_time"), NoSuchField);
  EXPECT_FALSE(item.cmd_data());
  EXPECT_TRUE(item.holds("a"));
  EXPECT_THROW(item.set("start_time", 1), NoSuchField);
}

TEST(CommandItem, FieldsNamedTypeAndLengthNeverChangeTheCode) {
  UWBNetworkCommandItem item(NamedTypeLength, D, 3, B({0x34, 0x12, 9}));
  EXPECT_EQ(item.get("type").as_u64(), 0x1234u);
  EXPECT_EQ(item.get("length").as_u64(), 9u);
  // The code comes from the class, so the field value 0x1234 (4660 in the text form) cannot alter
  // it.
  EXPECT_EQ(item.type(), 0x63);
  EXPECT_EQ(item.length, 3);
  EXPECT_EQ(*item._encode(), B({0x63, 3, 0x34, 0x12, 9}));
  EXPECT_EQ(item.text(), "  11:22:33:44, 0x63, 4660, 9");
}

TEST(CommandItem, TextFormIndentsAndJoinsListElements) {
  UWBNetworkCommandItem item(WithList, BrixanaSerialNumber(7), 0, std::nullopt, 2);
  item.set("x", 5);
  item.list("items").push_back(Value(Elem->construct({{1}, {}})));
  item.list("items").push_back(Value(Elem->construct({{2}, {}})));
  // Each level of depth gives two spaces, so depth 2 gives four. The code 200 prints as 0xC8, and
  // list elements join the same comma-separated row as the fields.
  EXPECT_EQ(item.text(), "    00:00:00:07, 0xC8, 5, 1, 2");
  UWBNetworkCommandItem empty(WithList, BrixanaSerialNumber(7), 0, std::nullopt, 3);
  EXPECT_EQ(empty.text(), "      00:00:00:07, 0xC8, 0, ");
  UWBNetworkCommandItem flat(UWBNetworkCommandItem::base_class(), D, 2, B({0x0A, 0xFF}), 0);
  EXPECT_EQ(flat.text(), "11:22:33:44, 0xFF, 0aff");
  // A negative depth counts as no indentation.
  EXPECT_EQ(UWBNetworkCommandItem(TwoFields, D, 0, std::nullopt, -2).text(), "11:22:33:44, 0x10, 0, 0");
}

TEST(CommandItem, FailedDecodeLeavesTheItemUnchangedAndFailsAgain) {
  // The payload is two bytes short for b. The value 7 for a was readable, but nothing is stored
  // unless all fields decode.
  UWBNetworkCommandItem item(TwoFields, D, 3, B({7, 1, 0}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(item.get("a"), DecodeError);
    EXPECT_FALSE(item.holds("a"));
    ASSERT_TRUE(item.cmd_data());
    EXPECT_EQ(*item.cmd_data(), B({7, 1, 0}));
  }
  // Encoding and the text form both need the fields, so they start the same decode and pass its
  // error on.
  EXPECT_THROW(item._encode(), DecodeError);
  EXPECT_THROW(item.text(), DecodeError);
}

TEST(CommandItem, ListElementsOfACommandClassAreItemsWithoutHeader) {
  // The base code is reused because this class only describes list elements and is not looked up
  // by code here.
  static const CommandClassDecl Derived{"Derived",
                                        UWBNetworkCommandItem::BASE_TYPE,
                                        {DIUInt8Attr("p"), DIUInt16Attr("q")}};
  static const CommandClassDecl Holder{"Holder", 0x40, {DIListAttr("entries", Derived)}};
  // An element takes 1 + 2 = 3 bytes, so the six bytes hold two.
  UWBNetworkCommandItem item(Holder, D, 6, B({1, 2, 0, 3, 4, 0}));
  const List& entries = item.get_list("entries");
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[1].as<UWBNetworkCommandItem>();
  EXPECT_EQ(e.type(), 255);
  EXPECT_EQ(e.get("q").as_u64(), 4u);
  // Elements have no header of their own, so they print a zero destination and no indentation. In
  // the encoded form below they add only their field bytes.
  EXPECT_EQ(item.text(), "  11:22:33:44, 0x40, 00:00:00:00, 0xFF, 1, 2, 00:00:00:00, 0xFF, 3, 4");
  EXPECT_EQ(*item._encode(), B({0x40, 6, 1, 2, 0, 3, 4, 0}));
}

// --- the registry and the module frame ------------------------------------------------------

const CommandClassDecl A1{"Alpha", 1, {}};
const CommandClassDecl A1Later{"Beta", 1, {}};
// This name and the next sort before that of the base class, which shares their code 255. That
// decides which of the three ends up registered.
const CommandClassDecl DerivedP{"PositionsData", UWBNetworkCommandItem::BASE_TYPE, {DIUInt8Attr("i")}};
const CommandClassDecl DerivedN{"NetworkSearchParameters", UWBNetworkCommandItem::BASE_TYPE, {}};

std::vector<const CommandClass*> module_a() {
  // Listed out of name order on purpose: registration sorts by name.
  return {&UWBNetworkCommandItem::base_class(), &*A1Later, &*DerivedP, &*A1, &*DerivedN};
}
std::vector<const CommandClass*> module_b() { return {&*A1}; }
std::vector<const CommandClass*> module_failing() { throw std::runtime_error("cannot load module"); }

TEST(CommandRegistry, LaterRegistrationOfACodeWinsAndUnknownCodesGetOneClass) {
  CommandRegistry registry;
  EXPECT_EQ(registry.known_cmd_types(), "");
  registry.register_cmd_item(A1);
  registry.register_cmd_item(A1Later);
  // Registering the same code again replaces the class without an error.
  EXPECT_EQ(registry.find(1), &*A1Later);
  const CommandClass& u = registry.class_for_code(0xAB);
  EXPECT_EQ(u.name(), "Unknown0xAB");
  EXPECT_EQ(u.type(), 0xAB);
  EXPECT_EQ(u.definition().size(), 1u);
  // The class for an unknown code is made once and then kept, so callers may hold and compare its
  // address.
  EXPECT_EQ(&registry.class_for_code(0xAB), &u);
  EXPECT_EQ(registry.class_for_code(5).name(), "Unknown0x05");
  // Asking for 5 and 0xAB was enough to add them. The list is sorted by code, not by the order of
  // asking.
  EXPECT_EQ(registry.known_cmd_types(), "0x01, 0x05, 0xAB");
  testing::internal::CaptureStdout();
  registry.get_known_cmd_types();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x01, 0x05, 0xAB\n");

  CommandRegistry three;
  for (int code : {132, 1, 25}) three.class_for_code(code);
  testing::internal::CaptureStdout();
  three.get_known_cmd_types();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x01, 0x19, 0x84\n");
}

TEST(CommandRegistry, ThreadsDecodingTheSameUnknownCodesShareOneClassPerCode) {
  CommandRegistry registry;
  std::vector<std::thread> threads;
  // The outer vector has its full size before any thread starts and each thread fills only its own
  // entry, so no lock is needed here.
  std::vector<std::vector<const CommandClass*>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int code = 0; code < 256; ++code) seen[static_cast<size_t>(t)].push_back(&registry.class_for_code(code));
      // The threads also register a class while others may still be looking up codes, so writes
      // overlap with reads.
      registry.register_cmd_item(A1);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) {
    // Code 1 is left out because a thread may see either the class made for an unknown code or the
    // registered one, depending on timing.
    for (int code = 2; code < 256; ++code) {
      EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(code)], seen[0][static_cast<size_t>(code)]);
    }
  }
  // One entry for each of the 256 codes: registering code 1 replaced an entry and did not add one.
  EXPECT_EQ(registry.snapshot().size(), 256u);
  EXPECT_EQ(registry.find(1), &*A1);
}

TEST(CommandRegistry, ModulesRegisterByClassNameSoTheBaseEndsAsCode255) {
  CommandRegistry registry;
  // By name the order is Alpha, Beta, NetworkSearchParameters, PositionsData,
  // UWBNetworkCommandItem. The base comes last and so keeps code 255, although the module lists it
  // first.
  register_command_modules({{"internal_network_commands", &module_a}}, registry);
  EXPECT_EQ(registry.find(255), &UWBNetworkCommandItem::base_class());
  EXPECT_EQ(registry.find(1), &*A1Later);  // "Beta" sorts after "Alpha"
  // Across modules the module listed later wins; names not ending in network_commands are skipped.
  register_command_modules({{"extra_network_commands", &module_b}, {"network_commands_extra", &module_a}}, registry);
  // Had the second module not been skipped, its Beta would have taken code 1 back.
  EXPECT_EQ(registry.find(1), &*A1);
}

TEST(CommandRegistry, FirstErrorEndsTheRegistrationWithItsMessageOnStandardOutput) {
  CommandRegistry registry;
  testing::internal::CaptureStdout();
  // Modules are handled in the order given. The first one's class stays registered after the
  // failure, and the third module is never reached, so code 255 has no class. The exception does
  // not leave the call.
  register_command_modules({{"b_network_commands", &module_b},
                            {"broken_network_commands", &module_failing},
                            {"internal_network_commands", &module_a}},
                           registry);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot load module\n");
  EXPECT_EQ(registry.find(1), &*A1);
  EXPECT_EQ(registry.find(255), nullptr);
}

}  // namespace
}  // namespace trel::bxp
