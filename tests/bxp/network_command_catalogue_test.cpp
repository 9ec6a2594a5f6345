// The network command catalogue as a whole: every code filed under its class, the registry's code
// line, each class's default payload size, and a round trip of every class through both wire forms.
#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bxp/internal_network_commands.h"

namespace trel::bxp {

namespace {

using namespace trel::test;

// Pins down the registered command classes by comparing the live registry with a hand-written
// table of codes, names and default payload sizes. The lookup helper registers the commands before
// it searches, so a test that goes through it does not depend on another test having run. Sample
// builders fill items field by field, the library encodes them, and a small separate parser splits
// the bytes so that a second item can be decoded and compared. Later tests use literal payloads to
// fix byte order, header handling, lazy decoding and the addressing of queued commands.
struct Entry {
  int code;
  const char* name;
  // Excludes the header, so the short form of a default item is two bytes longer. Zero means that
  // the defaults contribute no payload bytes at all, as with DeliverUserData.
  std::size_t default_payload;  // the payload of an item built without payload bytes
};

// The catalogue: code, class, payload size of the defaults (fixed fields only; bool one byte).
const Entry kCatalogue[] = {{1, "LeaseAssignment", 8},
                            {6, "ScheduleReception", 13},
                            {9, "ScheduleLEDBehavior", 13},
                            {10, "ResetDevice", 9},
                            {11, "SetPassthrough", 1},
                            {15, "ImagePublication", 77},
                            {16, "ImageParticle", 6},
                            {17, "ScheduleBeaconV2", 12},
                            {20, "SetTimeModel", 1},
                            {21, "ScheduleUWBTransmissionV2", 9},
                            {24, "SchedulePeriodicUWBTransmission", 11},
                            {25, "DeliverUserData", 0},
                            {27, "ScheduleUWBPacketTest", 11},
                            {29, "PowerDown", 2},
                            {31, "PinConfiguration", 2},
                            {32, "ScheduleAcknowledge", 0},
                            {37, "SetDiagnosticLED", 9},
                            {38, "NavigationModeDataBackhaul", 1},
                            {41, "VersionStringRequest", 1},
                            {42, "DeviceDataSchedule", 8},
                            {43, "ScheduleBeaconWindow", 16},
                            {44, "ScheduleNetworkTimeV2", 25},
                            {45, "EnterShipMode", 4},
                            {46, "SetIntendedNetwork", 4},
                            {47, "LEDIntensity", 1},
                            {50, "ScheduleRadioSettingsV3", 21},
                            {52, "SetCompassTrim", 6},
                            {53, "EventConfig", 2},
                            {54, "ScheduleMRV1", 12},
                            {55, "SensorConfiguration", 27},
                            {56, "BxpAggregationCommand", 10},
                            {57, "PersistentProperties", 1},
                            {58, "SetGyroscopeCalibration", 14},
                            {59, "SetDebugLEDs", 1},
                            {60, "SlottedAlohaV3", 18},
                            {64, "SleepCommand", 4},
                            {66, "IgnoreNetwork", 9},
                            {67, "SetRedundantPower", 1},
                            {68, "RstpConfiguration", 5},
                            {69, "DeviceIdentification", 3},
                            {70, "SetOnNetworkState", 2},
                            {72, "ScheduleCommandWindow", 18},
                            {73, "SetProbabilities", 9},
                            {74, "EnterTestState", 3},
                            {76, "VendrelSpeedSet", 3},
                            {77, "ScheduledMRTagSchedule", 17},
                            {78, "ScheduledMRStampSchedule", 13},
                            {79, "LeaseAssignmentV2", 14},
                            {80, "SetMulticastGroup", 6},
                            {82, "NetworkTimeCommand", 21},
                            {83, "ScheduleNetworkTimeDelivery", 9},
                            {87, "SetNetworkTraffic", 0},
                            {88, "ConfigureAnchorAnnounce", 3},
                            {89, "UpdateTagResponseMapping", 0},
                            {90, "ConfigureCAMR", 15},
                            {91, "ConfigureWakeOnShake", 3},
                            {92, "ForwardAlohaCommands", 8},
                            {93, "PersistentPropertyGetTypes", 4},
                            {94, "PersistentPropertyGetProperty", 6},
                            {96, "LayerOneTest", 6},
                            {97, "ScheduleNetworkTimeV3", 9},
                            {98, "ScheduleSRRMRReceive", 16},
                            {99, "SchedulePositionDeliveryV2", 9},
                            {100, "QueuePositionsV2", 2},
                            {102, "TagCAMRSchedule", 12},
                            {103, "InactiveMode", 12},
                            {104, "AntennaDelayOffset", 1},
                            {108, "SetPhaseBackhaulAnchorList", 2},
                            {109, "SetSeederIndex", 2},
                            {110, "SendClockPacket", 8},
                            {111, "AckNetworkTimeCommands", 1},
                            {113, "ScheduleBootload", 13},
                            {114, "QueueCommandsV2", 14},
                            {115, "LedReportCmd", 1},
                            {116, "TemperatureOverride", 3},
                            {117, "QueueDeviceData", 3},
                            {118, "PowerIndication", 1},
                            {119, "FakeBatteryPercentage", 1},
                            {120, "SetDebugBoundary", 1},
                            {123, "ConfigureUserData", 1},
                            {124, "PhaseDataBackhaul", 1},
                            {125, "ScheduleSelfCalibration", 9},
                            {128, "ConfigureFixedBeacon", 4},
                            {129, "AssignNetworkID", 1},
                            {130, "TRELDevicePassthrough", 0},
                            {131, "JoinRXOnlyNetwork", 2},
                            {132, "ChangeDestinationGroup", 4},
                            {133, "TemporarySearchBuckets", 0},
                            {135, "DebugControl", 2},
                            {136, "BootloaderAck", 1}};

// Registers on every call, so registration has to stand being repeated within one process. A
// missing code throws with its number instead of handing back null, which lets callers use the
// reference without a check.
const CommandClass& cls(int code) {
  register_internal_network_commands();
  const CommandClass* c = cmd_classes().find(code);
  if (!c) throw std::runtime_error("no class for code " + std::to_string(code));
  return *c;
}

// Bytes from hexadecimal text; spaces are ignored.

TEST(CommandCatalogue, EveryCodeHoldsItsClassAndNothingElse) {
  register_internal_network_commands();
  const auto registry = cmd_classes().snapshot();
  // The two counts work together with the loop: 90 strictly ascending codes, the last of them 136,
  // plus the base class under 255 make 91, so an unlisted class in the registry fails here. A new
  // command needs a new row and both counts raised.
  ASSERT_EQ(std::size(kCatalogue), 90u);
  EXPECT_EQ(registry.size(), 91u);
  int previous = 0;
  for (const Entry& e : kCatalogue) {
    // Strictly greater rules out duplicate rows as well as misplaced ones. The order also matters
    // to the known-types test, which builds its expected line by walking the table from top to
    // bottom.
    EXPECT_GT(e.code, previous);
    previous = e.code;
    ASSERT_TRUE(registry.count(e.code)) << e.name;
    EXPECT_EQ(registry.at(e.code)->name(), e.name);
    EXPECT_EQ(registry.at(e.code)->type(), e.code);
  }
  EXPECT_EQ(kCatalogue[0].code, 1);
  EXPECT_EQ(std::end(kCatalogue)[-1].code, 136);
  ASSERT_TRUE(registry.count(255));
  // Compares addresses, not names: the registry must hand out the very object the rest of the
  // program uses, here and for the two dereferenced class handles below.
  EXPECT_EQ(registry.at(255), &UWBNetworkCommandItem::base_class());
  EXPECT_EQ(registry.at(114), &*QueueCommandsV2);
  EXPECT_EQ(registry.at(132), &*ChangeDestinationGroup);
}

TEST(CommandCatalogue, KnownCommandTypesLine) {
  register_internal_network_commands();
  std::string expected;
  // Two upper-case hex digits per code, so 1 gives "0x01, " and 136 gives "0x88, ". The base class
  // is appended by hand because the table has no row for 255, and it ends the line without a
  // comma.
  for (const Entry& e : kCatalogue) expected += fmt::format("0x{:02X}, ", e.code);
  expected += "0xFF";
  // Twelve characters cover the first two entries, six each with comma and blank. This checks the
  // returned string, while the capture below checks the printing call, which adds a newline.
  ASSERT_EQ(cmd_classes().known_cmd_types().substr(0, 12), "0x01, 0x06, ");
  // Capture has to begin before the printing call; fetching the captured text ends it and restores
  // normal output.
  testing::internal::CaptureStdout();
  cmd_classes().get_known_cmd_types();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "\n");
}

// The element class of each list field of records, and whether it is a derived record (a command
// class with the base's code) or a plain one (no code, never registered).
TEST(CommandCatalogue, ListFieldsNameTheirElementRecords) {
  struct Case {
    int code;
    const char* field;
    const char* element;
    bool derived;
  } cases[] = {
      {31, "pin_status", "PinStatus", false},         {87, "channel_destinations", "ChannelDestination", false},
      {89, "responses", "TagResponse", false},        {99, "probabilities", "ProbabilitiesData", true},
      {100, "positions_data", "PositionsData", true}, {133, "parameters", "NetworkSearchParameters", true},
  };
  // Registration runs inside the initialiser, so the snapshot cannot be taken from a registry that
  // is still empty.
  const auto registry = [] {
    register_internal_network_commands();
    return cmd_classes().snapshot();
  }();
  for (const Case& c : cases) {
    const Definition& def = cls(c.code).definition();
    const int i = def.index_of(c.field);
    // A list carries no element count on the wire and runs to the end of the payload, so a field
    // placed after it could never be reached. Hence the index must be the last one.
    ASSERT_EQ(i, static_cast<int>(def.size()) - 1) << c.field << " stands last";
    const auto* list = dynamic_cast<const DIListAttr*>(&def[static_cast<std::size_t>(i)]);
    ASSERT_NE(list, nullptr) << c.field;
    EXPECT_EQ(list->element_class().name(), c.element);
    // The cast is what separates the two kinds of record: a derived one is itself a CommandClass,
    // a plain one yields null. For derived ones the inherited code 255 is then checked.
    const auto* as_command = dynamic_cast<const CommandClass*>(&list->element_class());
    EXPECT_EQ(as_command != nullptr, c.derived) << c.element;
    if (as_command) {
      EXPECT_EQ(as_command->type(), 255);
    }
    // Holds for both kinds. A derived record shares code 255 with the base class, so filing it
    // would compete for the base's entry.
    for (const auto& [code, registered] : registry) EXPECT_NE(registered->name(), c.element);
  }
}

// An item of the class with its fields at their defaults and its extra members (if any) empty.
UWBNetworkCommandItem default_item(const CommandClass& c) {
  // Announced length 0 and no payload argument, so there is nothing to decode and the fields keep
  // their defaults.
  UWBNetworkCommandItem item(c, 0x0A0B0C0D, 0);
  // Asking for the slot, not the class name, finds the class with pattern lists. With both lists
  // empty only its 6 fixed bytes are encoded, which is the size in the table.
  if (c.slot_of("lengths") >= 0) {
    item.set("lengths", List{});
    item.set("delays", List{});
  }
  // The queue's counterpart: no bit field bytes and no commands leave delivery time (8), interface
  // (1), group (4) and bit field length (1), together the 14 bytes of its row.
  if (c.slot_of("commands") >= 0) {
    item.set("bitfield", Bytes{});
    item.set("commands", List{});
  }
  return item;
}

TEST(CommandCatalogue, DefaultsEncodeToTheFixedPayloadSizes) {
  for (const Entry& e : kCatalogue) {
    UWBNetworkCommandItem item = default_item(cls(e.code));
    const auto wire = item._encode(1);
    ASSERT_TRUE(wire) << e.name;
    // The short form is one code byte, one length byte and the payload. SetTimeModel, with a
    // default payload of 1, therefore encodes to 3 bytes.
    EXPECT_EQ(wire->size(), 2 + e.default_payload) << e.name;
    EXPECT_EQ((*wire)[0], e.code) << e.name;
    EXPECT_EQ((*wire)[1], e.default_payload) << e.name;
    // Read after encoding on purpose, since encoding is what brings cmd_size in line with the
    // payload; the item was built with length 0.
    EXPECT_EQ(item.cmd_size, e.default_payload) << e.name;
  }
}

// --- round trip ------------------------------------------------------------------------------

Value sample(const DataItemAttribute& a, int seed);

// An element of a list field: every field of the element class set to a sample.
Value sample_element(const ClassInfo& element_class, int seed) {
  std::unique_ptr<Object> element = element_class.new_element();
  // The seed advances with each field, so neighbouring numeric fields of one kind get different
  // values and a swap between them shows up in the comparison.
  for (const auto& attr : element_class.definition()) element->set(attr->name(), sample(*attr, seed++));
  return Value(std::move(element));
}

// Size 0 marks a field without a fixed width. Inside a list element such a field swallows the
// remaining payload, so a second element after it would decode as part of the first.
bool takes_the_rest(const ClassInfo& c) {
  for (const auto& attr : c.definition()) {
    if (attr->size() == 0) return true;
  }
  return false;
}

Value sample(const DataItemAttribute& a, int seed) {
  const auto s = static_cast<std::uint64_t>(seed);
  // Unsigned samples sit near the top of their range so that a sign extension or a cut-off byte
  // changes the value. Seed 1 gives 0xF1 here, and the modulo keeps large seeds within one byte.
  if (dynamic_cast<const DIUInt8Attr*>(&a)) return Value(0xF0 + s % 16);
  if (dynamic_cast<const DIUInt16Attr*>(&a)) return Value(0xFE00 + s);
  if (dynamic_cast<const DIUInt32Attr*>(&a)) return Value(0xFFFFFF00u + s);
  if (dynamic_cast<const DIUInt64Attr*>(&a)) return Value(0xFFFFFFFFFFFFFF00ull + s);
  // Stays within a signed byte up to seed 28, where it reaches -128. A class with a signed byte
  // field further down than that would need another formula.
  if (dynamic_cast<const DIInt8Attr*>(&a)) return Value(-100 - seed);
  if (dynamic_cast<const DIInt16Attr*>(&a)) return Value(-30000 - seed);
  if (dynamic_cast<const DIInt32Attr*>(&a)) return Value(-2000000000 - seed);
  if (dynamic_cast<const DIBoolAttr*>(&a)) return Value(true);
  if (dynamic_cast<const DISerialNumberAttr*>(&a)) return Value(BrixanaSerialNumber(0xC0DE0000u + s));
  if (dynamic_cast<const DIFixedLengthBytesAttr*>(&a)) {
    // Consecutive values starting at the seed, as many as the field is wide, make a shifted or
    // reversed copy visible.
    Bytes b(a.size());
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return Value(b);
  }
  if (dynamic_cast<const DIVariableLengthBytesAttr*>(&a)) return Value(B({0xDE, 0xAD, seed & 0xFF}));
  if (dynamic_cast<const DIUInt32ListAttr*>(&a)) return Value(List{Value(1u), Value(0xFFFFFFFFu)});
  if (dynamic_cast<const DISerialNumberListAttr*>(&a)) {
    return Value(List{Value(BrixanaSerialNumber(7)), Value(BrixanaSerialNumber(0xFFFFFFFFu))});
  }
  if (const auto* list = dynamic_cast<const DIListAttr*>(&a)) {
    List elements{sample_element(list->element_class(), seed)};
    // A second element proves that decoding finds the boundary between records. It is left out
    // when an element takes the rest, and its seed is moved by 5 so that the two differ.
    if (!takes_the_rest(list->element_class())) elements.push_back(sample_element(list->element_class(), seed + 5));
    return Value(std::move(elements));
  }
  // A new kind of attribute without a branch above stops the round trip with the field's name,
  // instead of passing unfilled.
  throw std::runtime_error("no sample for field " + a.name());
}

// The parts of a wire form: destination group (long form only), code, announced length, payload.
struct Wire {
  // Remains 0 for the short form, which does not carry a group, so an item rebuilt from that form
  // is addressed to 0.
  std::uint32_t group = 0;
  int code = 0;
  std::size_t length = 0;
  Bytes payload;
};

// Splits the bytes without calling the library's decoder, so the encoder is measured against a
// layout written out here. Checked access makes a truncated header throw.
Wire parse(const Bytes& wire, int form) {
  Wire w;
  std::size_t at = 0;
  if (form == 2) {
    // Little-endian: 44 33 22 11 becomes 0x11223344. The top byte is widened to unsigned before
    // the shift, because moving it by 24 in a signed int could reach the sign bit.
    w.group = wire.at(0) | wire.at(1) << 8 | wire.at(2) << 16 | static_cast<std::uint32_t>(wire.at(3)) << 24;
    at = 4;
  }
  w.code = wire.at(at);
  w.length = form == 1 ? wire.at(at + 1) : wire.at(at + 1) | wire.at(at + 2) << 8;
  // The length field is as many bytes wide as the form's number, so the payload starts at 0+1+1 =
  // 2 in the short form and at 4+1+2 = 7 in the long one.
  w.payload.assign(wire.begin() + static_cast<std::ptrdiff_t>(at + 1 + form), wire.end());
  return w;
}

// A filled item of the class: samples in every field, and for the classes with members of their
// own values that decode back (pattern sizes that match the lists, a bit field of the announced
// length, queued commands addressed as the queue decoder will address them).
UWBNetworkCommandItem filled_item(const CommandClass& c) {
  UWBNetworkCommandItem item(c, 0x11223344, 0);
  int seed = 1;
  // Runs before the special cases below, which overwrite those samples that would contradict the
  // members set by hand.
  for (const auto& attr : c.definition()) item.set(attr->name(), sample(*attr, seed++));
  if (c.name() == "LayerOneTest") {
    item.set("lengths", List{Value(100), Value(65535)});
    item.set("delays", List{Value(1000), Value(0xFFFFFFFFu)});
    // Counted in bytes, not entries: two 16-bit lengths take 4. The queue test further down shows
    // the same rule with size 02 in front of the single length 6400.
    item.set("length_pattern_size", 4);
  }
  if (c.name() == "QueueCommandsV2") {
    const BrixanaSerialNumber group(0xC0DE0003u);  // the sample of destination_group (seed 3)
    // Must equal the number of bit field bytes set on the next line, since the decoder uses it to
    // find where the commands begin.
    item.set("bitfield_length", 2);
    item.set("bitfield", B({0x80, 0x01}));
    List commands;
    // The trailing 2 is the indent depth a queue gives its commands when decoding. It has to match
    // here because the round trip compares the printed text.
    commands.emplace_back(UWBNetworkCommandItem(cls(109), group, 2, B({0x34, 0x12}), 2));
    // A change of destination group carries -1, all bits set, as its own group. Its payload 5
    // becomes the group of the commands after it, which is why the next item is addressed to 5.
    commands.emplace_back(UWBNetworkCommandItem(cls(132), -1, 4, B({5, 0, 0, 0}), 2));
    commands.emplace_back(UWBNetworkCommandItem(cls(32), 5, 1, B({0x99}), 2));
    item.set("commands", std::move(commands));
  }
  return item;
}

// Field and member names whose values a decoded item must give back.
std::vector<std::string> held_names(const CommandClass& c) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.slot_count(); ++i) {
    const std::string& n = c.slot_name(i);
    // These two names stand for the combined tail of the payload. Its content is held in separate
    // members, lengths and delays or bitfield and commands, and those are compared instead.
    if (n != "length_and_delay_patterns" && n != "bitfield_and_commands") names.push_back(n);
  }
  return names;
}

TEST(CommandCatalogue, EveryClassRoundTripsInBothWireForms) {
  for (const Entry& e : kCatalogue) {
    const CommandClass& c = cls(e.code);
    for (int form : {1, 2}) {
      SCOPED_TRACE(fmt::format("{} form {}", e.name, form));
      UWBNetworkCommandItem item = filled_item(c);
      const auto wire = item._encode(form);
      ASSERT_TRUE(wire);
      const Wire w = parse(*wire, form);
      EXPECT_EQ(w.code, e.code);
      // Checks the header against the bytes that really follow it, which the item's own cmd_size
      // could not prove alone.
      EXPECT_EQ(w.length, w.payload.size());
      EXPECT_EQ(item.cmd_size, w.payload.size());
      if (form == 2) {
        EXPECT_EQ(w.group, 0x11223344u);
      }
      // Built only from what was parsed off the wire, including the class lookup by code, so
      // nothing leaks over from the original item.
      UWBNetworkCommandItem back(cls(w.code), BrixanaSerialNumber::from_u32(w.group),
                                 static_cast<std::int64_t>(w.length), w.payload);
      for (const std::string& name : held_names(c)) {
        if (name == "commands") continue;  // compared through the text form below
        EXPECT_EQ(back.get(name), item.get(name)) << name;
      }
      // The raw payload is kept until a field is first read. The loop above has read fields, so it
      // must be gone by now, and the encoding below comes from decoded values.
      EXPECT_FALSE(back.cmd_data().has_value());
      EXPECT_EQ(back._encode(form), wire);
      // The text begins with the destination group, which the short form loses, so only the long
      // form can reproduce it.
      if (form == 2) {
        EXPECT_EQ(back.text(), item.text());
      }
    }
  }
}

// --- hand-made payloads ------------------------------------------------------------------------

TEST(CommandCatalogue, HandMadePayloadsDecodeToTheirFields) {
  // Rows may list just some of a class's fields. Numbers are little-endian, so 78563412 prints as
  // 12:34:56:78. Derived records print a group and code first: the last 18 bytes of the code 99
  // row make two elements of 9 bytes, each starting "00:00:00:00, 0xFF", while the plain records
  // of codes 31 and 89 print their fields alone.
  struct Case {
    int code;
    const char* payload;
    std::vector<std::pair<const char*, const char*>> fields;  // name, text form of the value
  } cases[] = {
      {44,
       "01000000 02000000 03 04000000 05000000 06000000 78563412",
       {{"start_time", "1"},
        {"period", "2"},
        {"interface_id", "3"},
        {"network_time_cadence", "4"},
        {"next_command_window_offset", "5"},
        {"next_announce_window_offset", "6"},
        {"network_id", "12:34:56:78"}}},
      {82,
       "0807060504030201 09 0A000000 0B000000 0C000000",
       {{"nt", "72623859790382856"},
        {"nt_quality", "9"},
        {"command_period", "10"},
        {"announce_time", "11"},
        {"announce_period", "12"}}},
      {50,
       "01000000 02000000 03 04 FF 06 07 0800 0900 0A00 FF 80",
       {{"interface_id", "3"},
        {"config_type", "4"},
        {"channel", "255"},
        {"prf", "6"},
        {"preamble_code", "7"},
        {"preamble_length", "8"},
        {"bit_rate", "9"},
        {"power_mode", "10"},
        {"phr_power", "-1"},
        {"data_power", "-128"}}},
      {52, "FFFF 0080 0100", {{"x", "-1"}, {"y", "-32768"}, {"z", "1"}}},
      {58,
       "FEFFFFFF 00000080 FFFFFF7F 3412",
       {{"x", "-2"}, {"y", "-2147483648"}, {"z", "2147483647"}, {"scale", "4660"}}},
      {117, "05 0A00 AABB", {{"type", "5"}, {"length", "10"}, {"data", "aabb"}}},
      {89, "04030201 05 06 0700 0D0C0B0A 0E 0F 1000", {{"responses", "01:02:03:04, 5, 6, 7, 0A:0B:0C:0D, 14, 15, 16"}}},
      {99,
       "0201 0300 04 05000000 09 0A000000 0B000000 0C 0D000000 0E000000",
       {{"type", "258"},
        {"max_positions", "3"},
        {"max_report_positions", "4"},
        {"subwindows_interval", "5"},
        {"probabilities", "00:00:00:00, 0xFF, 9, 10, 11, 00:00:00:00, 0xFF, 12, 13, 14"}}},
      {108,
       "07 01 01000000 FFFFFFFF",
       {{"phase_backhaul_id", "7"}, {"data", "1"}, {"serial_numbers", "00:00:00:01, FF:FF:FF:FF"}}},
      {111, "01", {{"flags", "True"}}},
      {111, "00", {{"flags", "False"}}},
      {32, "0102 0304 05", {{"data", "0102030405"}}},
      {31, "AA 55 01 02 03", {{"pin_data", "170"}, {"pin_mask", "85"}, {"pin_status", "1, 2, 3"}}},
      {136, "03 C0FFEE", {{"flags", "3"}, {"passthrough_data", "c0ffee"}}},
      {55,
       "0100 02 03 0400 0500 06 0700 0800 09 0A00 0B 0C00 0D000000 0E 0F00 10 7A7B",
       {{"accelerometer_rate", "1"},
        {"gyro_scale", "5"},
        {"magnetometer_delivery", "9"},
        {"barometer_scale", "13"},
        {"quaternion_delivery", "16"},
        {"tlvs", "7a7b"}}},
      {133,
       "0100000000000000 02 0300000000000000 0400000000000000 01 AABB",
       {{"parameters", "00:00:00:00, 0xFF, 1, 2, 3, 4, 1, aabb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("code {} payload {}", c.code, c.payload));
    const Bytes payload = H(c.payload);
    UWBNetworkCommandItem item(cls(c.code), 0x10, static_cast<std::int64_t>(payload.size()), payload);
    for (const auto& [name, text] : c.fields) EXPECT_EQ(item.get(name).text(), text) << name;
    // Encoding after the reads must give back the same bytes behind a two-byte header. The length
    // is written as a single byte, so a row's payload has to stay below 256 bytes.
    EXPECT_EQ(item._encode(1), [&] {
      Bytes w = B({c.code, static_cast<int>(payload.size())});
      w.insert(w.end(), payload.begin(), payload.end());
      return w;
    }());
  }
}

TEST(CommandCatalogue, FieldsNamedTypeOrLengthNeverChangeTheHeader) {
  // A 15-byte SchedulePeriodicUWBTransmission payload whose own `length` field holds 4.
  const Bytes payload = H("01000000 02000000 03 0400 DEADBEEF");
  UWBNetworkCommandItem periodic(cls(24), 1, 15, payload);
  EXPECT_EQ(periodic.get("length").text(), "4");
  // The member holds the announced length from the constructor, 15, and is separate from the wire
  // field of the same name, read as 4 just above.
  EXPECT_EQ(periodic.length, 15);
  // ImagePublication with 2 in its `type` field still travels and prints as code 15.
  Bytes image = B({2});
  image.resize(77, 0);
  UWBNetworkCommandItem publication(cls(15), 1, 77, image);
  EXPECT_EQ(publication.get("type").text(), "2");
  // In the long form the code follows the four group bytes, hence index 4. In the short form index
  // 2 is the first payload byte, where the field's own value 2 belongs.
  EXPECT_EQ((*publication._encode(2))[4], 0x0F);
  EXPECT_EQ((*publication._encode(1))[2], 0x02);
  EXPECT_EQ(publication.text().substr(0, 19), "  00:00:00:01, 0x0F");
  // SchedulePositionDeliveryV2 with a `type` above 255: the field fills the first payload bytes.
  UWBNetworkCommandItem schedule(cls(99), 1, 0);
  schedule.set("type", 0x1234);
  // Code 99 is 0x63 and the payload is 9 bytes. The 16-bit field goes out as 34 12 and the
  // remaining 7 bytes are defaults, so the header code is untouched.
  EXPECT_EQ(*schedule._encode(1), H("63 09 3412 0000 00 00000000"));
}

TEST(CommandCatalogue, SurplusBytesAreDroppedAndMisspeltNamesFail) {
  // Three bytes are announced for a class with one single-byte field. Decoding takes the 7 and
  // drops the rest, encoding then announces 1, yet the length member still reports the 3 it was
  // given.
  UWBNetworkCommandItem time_model(cls(20), 1, 3, B({7, 0xAA, 0xBB}));
  EXPECT_EQ(time_model.get("interface_id").text(), "7");
  EXPECT_EQ(*time_model._encode(1), B({0x14, 1, 7}));
  EXPECT_EQ(time_model.length, 3);

  UWBNetworkCommandItem wake(cls(91), 1, 3, B({0x10, 0x00, 0x05}));
  EXPECT_THROW(wake.get("frequency"), NoSuchField);
  EXPECT_FALSE(wake.cmd_data().has_value());  // the failed read decoded the payload first
  // The field is registered under this spelling, so it is the name that callers must use; bytes 10
  // 00 read as 16. Asking for the other spelling fails both before and after the payload has been
  // decoded.
  EXPECT_EQ(wake.get("frequncy").text(), "16");
  EXPECT_THROW(wake.get("frequency"), NoSuchField);

  UWBNetworkCommandItem acknowledge(cls(32), 1, 2, B({1, 2}));
  EXPECT_THROW(acknowledge.get("start_time"), NoSuchField);
}

TEST(CommandCatalogue, ItemsWithoutPayloadHoldListsOfTheirOwn) {
  // Index 2 is the list after pin_data and pin_mask. Casting to a reference throws if the field is
  // of another kind, so no null check is needed.
  const auto& pin_status = dynamic_cast<const DIListAttr&>(cls(31).definition()[2]);
  UWBNetworkCommandItem a(cls(31), 1, 0);
  UWBNetworkCommandItem b(cls(31), 1, 0);
  a.list("pin_status").push_back(sample_element(pin_status.element_class(), 1));
  EXPECT_EQ(a.get_list("pin_status").size(), 1u);
  // Guards against a default list shared between items of one class: appending to the first must
  // leave the second empty.
  EXPECT_TRUE(b.get_list("pin_status").empty());
  // Length 3 is two zero default bytes plus one record, whose single byte is the sample for seed
  // 1, 0xF0 + 1.
  EXPECT_EQ(*a._encode(1), B({0x1F, 3, 0, 0, 0xF1}));
}

TEST(CommandCatalogue, ShortFormRefusesPayloadsOver255Bytes) {
  UWBNetworkCommandItem debug(cls(135), 1, 0);
  debug.set("additional_data", Bytes(253, 0x11));
  // Two fixed bytes plus 253 make a payload of 255, the most a one-byte length can announce; the
  // header brings the total to 257.
  EXPECT_EQ(debug._encode(1)->size(), 257u);
  debug.set("additional_data", Bytes(254, 0x11));
  EXPECT_THROW(debug._encode(1), EncodeError);
  // The size is updated before the short form is refused, so it reports 256 although no bytes were
  // produced. The two-byte length of the long form can carry the same item.
  EXPECT_EQ(debug.cmd_size, 256u);
  const auto long_form = debug._encode(2);
  ASSERT_TRUE(long_form);
  EXPECT_EQ(parse(*long_form, 2).length, 256u);
}

// --- a queue of several families ----------------------------------------------------------------

TEST(CommandCatalogue, QueueOfSeveralFamiliesDecodesToTheirClassesAndGroups) {
  const Bytes payload =
      H("E803000000000000 02 44332211 01 80"             // delivery_time 1000, interface 2, group, bitfield
        "2E 04 78563412"                                 // SetIntendedNetwork
        "60 0C 0300 0000 02 01 6400 E8030000"            // LayerOneTest
        "84 04 05000000"                                 // ChangeDestinationGroup -> 5
        "0A 09 0100000000000000 02"                      // ResetDevice
        "34 06 FFFF 0200 0300"                           // SetCompassTrim
        "1F 03 AA 55 01"                                 // PinConfiguration
        "84 04 07000000"                                 // ChangeDestinationGroup -> 7
        "25 09 0100 0200 0300 04 05 06"                  // SetDiagnosticLED
        "72 10 0000000000000000 00 09000000 00 20 00");  // a nested queue holding one ScheduleAcknowledge
  UWBNetworkCommandItem queue(*QueueCommandsV2, 0x11223344, static_cast<std::int64_t>(payload.size()), payload);
  const List& commands = queue.get_list("commands");
  struct Expect {
    const char* cls;
    // Follows the switching rule: commands take the queue's own group until a change to 5, then 5
    // until the change to 7. The change commands themselves show 0xFFFFFFFF.
    std::uint32_t group;
  } expected[] = {{"SetIntendedNetwork", 0x11223344},
                  {"LayerOneTest", 0x11223344},
                  {"ChangeDestinationGroup", 0xFFFFFFFF},
                  {"ResetDevice", 5},
                  {"SetCompassTrim", 5},
                  {"PinConfiguration", 5},
                  {"ChangeDestinationGroup", 0xFFFFFFFF},
                  {"SetDiagnosticLED", 7},
                  {"QueueCommandsV2", 7}};
  ASSERT_EQ(commands.size(), std::size(expected));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& item = commands[i].as<UWBNetworkCommandItem>();
    EXPECT_EQ(item.cmd_name(), expected[i].cls) << i;
    EXPECT_EQ(item.header_destination_group.as_int(), expected[i].group) << i;
    EXPECT_EQ(item.indent_depth, 2) << i;
    // Has to be checked before any field of a queued command is read, because the first read
    // decodes it and releases the raw bytes.
    EXPECT_TRUE(item.cmd_data().has_value()) << i << " stays undecoded until read";
  }
  EXPECT_EQ(commands[0].as<UWBNetworkCommandItem>().get("network_id").text(), "12:34:56:78");
  EXPECT_EQ(commands[3].as<UWBNetworkCommandItem>().get("reset_action").text(), "2");
  EXPECT_EQ(commands[4].as<UWBNetworkCommandItem>().get("x").text(), "-1");
  EXPECT_EQ(commands[5].as<UWBNetworkCommandItem>().get("pin_status").text(), "1");
  EXPECT_EQ(commands[7].as<UWBNetworkCommandItem>().get("led_period").text(), "3");
  const auto& nested = commands[8].as<UWBNetworkCommandItem>();
  ASSERT_EQ(nested.get_list("commands").size(), 1u);
  EXPECT_EQ(nested.get_list("commands")[0].as<UWBNetworkCommandItem>().cmd_name(), "ScheduleAcknowledge");
  // The nested queue is addressed to 7 by the outer one, but its own payload names group 9, and
  // that is what its commands inherit.
  EXPECT_EQ(nested.get_list("commands")[0].as<UWBNetworkCommandItem>().header_destination_group.as_int(), 9u);

  const std::string text = queue.text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "  11:22:33:44, 0x72, 1000, 2, 1, 80:");
  EXPECT_NE(text.find("\n11:22:33:44, 0x60, 3, 0, 2, 1, [100], [1000]\n"), std::string::npos)
      << "the layer-one test line is never indented:\n"
      << text;
  // Each level of queue adds two blanks: 2 for the outer line, 4 for its commands and 6 for the
  // command in the nested queue. That last line ends in a blank after the comma because its data
  // is empty.
  EXPECT_NE(text.find("\n    00:00:00:05, 0x34, -1, 2, 3\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n      00:00:00:09, 0x20, ")) << text;

  Bytes framed = B({0x72, static_cast<int>(payload.size())});
  framed.insert(framed.end(), payload.begin(), payload.end());
  // By now the commands have been read and printed, so this shows that decoding a queue in place
  // does not alter what it encodes to. The payload is 100 bytes, well within the short form.
  EXPECT_EQ(queue._encode(1), framed);
}

}  // namespace
}  // namespace trel::bxp
