// Bit-field getters, name getters, flag setters and list adders of the internal data items, read
// through their typed views: the same bit layouts across the classes that share a getter, counts
// raised only where the item pairs them with its list, and nothing else in the item changed.
#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

Value u(std::uint64_t v) { return Value(v); }

// --- pin items ----------------------------------------------------------------------------------

const ItemClass* const kPinItems[] = {&*PinStateReportV1,         &*PinStateReportV2,
                                      &*PinStateReportV3,         &*PinConfigurationReportV1,
                                      &*PinConfigurationReportV2, &*PinConfigurationReportV3,
                                      &*PinConfiguration};

struct BankCase {
  std::uint64_t pin_bank, bank;
  // Checked for PinConfiguration alone; the other pin items have no such flag.
  bool send_report;
};

class PinBank : public ::testing::TestWithParam<BankCase> {};

TEST_P(PinBank, IsTheLowFiveBitsInEveryPinItemAndBitSevenFlagsASendReport) {
  const BankCase& c = GetParam();
  for (const ItemClass* cls : kPinItems) {
    BXPDataItem item(*cls);
    item.set("pin_bank", u(c.pin_bank));
    // The view is built over a const item, so the getters must work without write access.
    PinItemView v(std::as_const(item));
    EXPECT_EQ(v.get_reported_pin_bank(), c.bank) << cls->name();
    if (cls == &*PinConfiguration) {
      EXPECT_EQ(v.get_send_report_flag(), c.send_report);
    } else {
      // The view accepts the seven pin classes, so a getter that fits one of them has to check the
      // class itself when it is called.
      EXPECT_THROW(v.get_send_report_flag(), ValueTypeError) << cls->name();
    }
  }
}

// 0x9F is 100 11111 in binary: bank 31 with bit 7 set. 0x60 sets bits 5 and 6, which belong to
// neither result, so it gives bank 0 and no flag.
INSTANTIATE_TEST_SUITE_P(Values, PinBank,
                         ::testing::Values(BankCase{0x9F, 31, true}, BankCase{0x60, 0, false}, BankCase{0x80, 0, true},
                                           BankCase{0x1F, 31, false}));

TEST(PinItems, AddedConfigurationsFollowTheEntriesAlreadyThereAndNothingElseChanges) {
  for (const ItemClass* cls : kPinItems) {
    BXPDataItem item(*cls);
    PinItemView v(item);
    if (cls == &*PinStateReportV1 || cls == &*PinStateReportV2 || cls == &*PinStateReportV3) {
      // The state reports are refused by the adder, not by the view's constructor, so the throw is
      // expected from this call.
      EXPECT_THROW(v.add_pin_configurations(u(1)), ValueTypeError) << cls->name();
      continue;
    }
    // These are set before the adds so that the checks below can show the adds leave them alone.
    item.set("pin_bank", u(3));
    item.set("pin_mask", u(0x0F));
    v.add_pin_configurations(u(1));
    v.add_pin_configurations(u(2));
    ASSERT_EQ(v.pin_configurations().size(), 2u) << cls->name();
    EXPECT_EQ(Value(v.pin_configurations()).text(), "1, 2");
    EXPECT_EQ(v.pin_bank(), 3u);
    EXPECT_EQ(v.pin_mask(), 0x0Fu);
    // The entries go on the wire one byte each, after the item's own fields.
    Bytes frame = item._encode();
    // The length of the part before the entries is left out of the check, so one comparison at the
    // end of the frame serves the different item classes.
    EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), B({1, 2}));
  }
}

TEST(PinItems, PinConfigurationKeepsItsEntriesInConfigOptions) {
  BXPDataItem item(*PinConfiguration);
  PinItemView(item).add_pin_configurations(u(0xA5));
  // This class names its list config_options, and the shared adder has to pick that name. Shifting
  // 0xA5 right by 5 gives the poll interval 5.
  ASSERT_EQ(item.get_list("config_options").size(), 1u);
  PinConfigView entry(item.get_list("config_options")[0].as<Record>());
  EXPECT_EQ(entry.get_poll_interval(), 5u);
}

// --- discovery, particle updater and command items ---------------------------------------------

struct HardwareCase {
  std::uint64_t hardware_version, version;
  // Compared for UWBDiscoveryV2 and V3; the other two classes throw instead.
  bool ota;
};

class HardwareVersion : public ::testing::TestWithParam<HardwareCase> {};

TEST_P(HardwareVersion, IsTheLowFiveBitsAndBitFiveIsTheUpgradeFlagOfV2AndV3) {
  const HardwareCase& c = GetParam();
  for (const ItemClass* cls : {&*WiredDiscoveryV1, &*UWBDiscoveryV1, &*UWBDiscoveryV2, &*UWBDiscoveryV3}) {
    BXPDataItem item(*cls);
    item.set("hardware_version", u(c.hardware_version));
    DiscoveryView v(std::as_const(item));
    EXPECT_EQ(v.get_hardware_version(), c.version) << cls->name();
    if (cls == &*UWBDiscoveryV2 || cls == &*UWBDiscoveryV3) {
      EXPECT_EQ(v.get_ota_upgrade(), c.ota) << cls->name();
    } else {
      EXPECT_THROW(v.get_ota_upgrade(), ValueTypeError) << cls->name();
    }
  }
}

// 0x3F gives version 31 with bit 5 set, and 0x20 is the flag alone. 0xC5 is 110 00101 in binary:
// version 5 with bit 5 clear, and the two bits above it have no effect.
INSTANTIATE_TEST_SUITE_P(Values, HardwareVersion,
                         ::testing::Values(HardwareCase{0x3F, 31, true}, HardwareCase{0x20, 0, true},
                                           HardwareCase{0xC5, 5, false}));

struct FlagsCase {
  std::uint64_t flags;
  bool almanac, firmware, content;
};

class ParticleUpdaterFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ParticleUpdaterFlags, AreBitsFiveSixAndSeven) {
  const FlagsCase& c = GetParam();
  // The cast is needed because a 64-bit variable may not be narrowed inside a braced list.
  BXPDataItem item = decode_as(*ParticleUpdater, B({static_cast<int>(c.flags)}));
  ParticleUpdaterView v(item);
  EXPECT_EQ(v.get_almanac_flag(), c.almanac);
  EXPECT_EQ(v.get_firmware_flag(), c.firmware);
  EXPECT_EQ(v.get_content_flag(), c.content);
}

// 0xE0 sets exactly the three flag bits and 0x1F exactly the five below them. 0x40 sets bit 6
// alone, which catches a swap of firmware with a neighbour.
INSTANTIATE_TEST_SUITE_P(Values, ParticleUpdaterFlags,
                         ::testing::Values(FlagsCase{0xE0, true, true, true}, FlagsCase{0x1F, false, false, false},
                                           FlagsCase{0x40, false, true, false}));

struct CommandWordCase {
  std::uint16_t word;
  std::uint64_t type, length;
};

class CommandTypeLength : public ::testing::TestWithParam<CommandWordCase> {};

TEST_P(CommandTypeLength, SplitsTheWordAtBitTen) {
  const CommandWordCase& c = GetParam();
  // The word follows a 4-byte field, which is left at zero here.
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV1, cat({le<std::uint32_t>(0), le(c.word)}));
  ExecuteDeviceCommandV1View v(item);
  EXPECT_EQ(v.get_command_type(), c.type);
  EXPECT_EQ(v.get_command_length(), c.length);
}

// The length is the low ten bits and the type the six above. 0x0400 is 1024, the first value past
// the length, so it gives type 1 and length 0; 0x03FF gives the reverse extreme, type 0 and length
// 1023.
INSTANTIATE_TEST_SUITE_P(Values, CommandTypeLength,
                         ::testing::Values(CommandWordCase{0xFFFF, 63, 1023}, CommandWordCase{0x0400, 1, 0},
                                           CommandWordCase{0x03FF, 0, 1023}));

struct NameCase {
  std::uint64_t code;
  std::string_view sector_status;  // when the code is the status
  std::string_view image_name;     // when the code is the image type
};

class ParticleUpdaterStatsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParticleUpdaterStatsNames, ComeFromTheClassTablesOrAreAQuestionMark) {
  const NameCase& c = GetParam();
  BXPDataItem item(*ParticleUpdaterStats);
  // One code goes into both fields, so a getter that read the other's field or table would return
  // the wrong name.
  item.set("status", u(c.code));
  item.set("image_type", u(c.code));
  ParticleUpdaterStatsView v(std::as_const(item));
  EXPECT_EQ(v.sector_status(), c.sector_status);
  EXPECT_EQ(v.image_name(), c.image_name);
}

// Code 0 names an image but no status, and 10 and 16 name a status but no image. The status names
// have gaps, as 4 and 7 show, so a lookup cannot assume that a code below the largest one has a
// name.
INSTANTIATE_TEST_SUITE_P(Values, ParticleUpdaterStatsNames,
                         ::testing::Values(NameCase{0, "?", "recovery"}, NameCase{1, "saved", "bootloader"},
                                           NameCase{3, "complete", "almanac"}, NameCase{4, "?", "?"},
                                           NameCase{7, "?", "?"}, NameCase{10, "too big", "?"},
                                           NameCase{16, "cannot load program", "?"}, NameCase{17, "?", "?"},
                                           NameCase{255, "?", "?"}));

TEST(SetProtectedPersistentProperty, TheSettersReplaceTheWholeConfigField) {
  BXPDataItem item(*SetProtectedPersistentProperty);
  // Starting from 0x05 tells replacing apart from setting a bit: switching on bit 0 would leave 5,
  // while the setter must leave 1.
  item.set("config", u(0x05));
  item.set("property_id", u(0x1234));
  SetProtectedPersistentPropertyView v(item);
  v.set_persistent_property();
  EXPECT_EQ(v.config(), 1u);
  v.clear_persistent_property();
  EXPECT_EQ(v.config(), 0u);
  EXPECT_EQ(item.get_u64("property_id"), 0x1234u);
}

// --- list adders --------------------------------------------------------------------------------

struct SerialAdderCase {
  const ItemClass* cls;
  const char* count;  // the field that goes with the list, or ""
  std::uint64_t count_before, count_after;
};

class SerialAdder : public ::testing::TestWithParam<SerialAdderCase> {};

TEST_P(SerialAdder, AppendsAndRaisesOnlyThePairedCount) {
  const SerialAdderCase& c = GetParam();
  BXPDataItem item(*c.cls);
  // An empty name ends at its first character, so this condition skips the cases that have no
  // field to watch.
  if (*c.count) item.set(c.count, u(c.count_before));
  SerialListView v(item);
  // The adder takes a plain integer or a serial number object, and either way the list holds a
  // serial number.
  v.add_serial_number(0x01020304);
  v.add_serial_number(BrixanaSerialNumber(7));
  ASSERT_EQ(v.serial_numbers().size(), 2u);
  EXPECT_EQ(v.serial_numbers()[0].as_serial().as_int(), 0x01020304u);
  EXPECT_EQ(v.serial_numbers()[1].as_serial().as_int(), 7u);
  if (*c.count) {
    EXPECT_EQ(item.get_u64(c.count), c.count_after);
  }
  // A serial number that does not fit 32 bits is refused before anything changes.
  EXPECT_THROW(v.add_serial_number(std::uint64_t{1} << 32), EncodeError);
  // The list and the count are both checked again, because a refusal that came after one of them
  // had changed would leave them disagreeing.
  EXPECT_EQ(v.serial_numbers().size(), 2u);
  if (*c.count) {
    EXPECT_EQ(item.get_u64(c.count), c.count_after);
  }
}

// ForceConflict goes from 5 to 7 after two adds, so the count is raised and not recomputed from
// the list. The tag_count of SystemOwnershipReply stays 0, and server_instance, which is not a
// count, keeps its 9. The class names serve as test names, so a class can appear here once.
INSTANTIATE_TEST_SUITE_P(Items, SerialAdder,
                         ::testing::Values(SerialAdderCase{&*ForceConflict, "device_count", 5, 7},
                                           SerialAdderCase{&*SystemOwnershipReply, "tag_count", 0, 0},
                                           SerialAdderCase{&*RFScheduleV3, "", 0, 0},
                                           SerialAdderCase{&*SystemOwnershipReleaseUnconfigured, "server_instance", 9,
                                                           9},
                                           SerialAdderCase{&*InactiveSerialNumbers, "", 0, 0}),
                         [](const auto& info) { return info.param.cls->name(); });

TEST(ForceConflict, ItsCountGoesOnTheWireAsHeld) {
  BXPDataItem item(*ForceConflict);
  // One add raises 9 to 10, and the frame then carries a count of 10 before a single serial
  // number. The encoder does not compare the two; the size 6 is the 2-byte count plus 4 bytes.
  item.set("device_count", u(9));
  SerialListView(item).add_serial_number(1);
  EXPECT_EQ(item._encode(), cat({B({0xCA, 0x80, 6, 0}), le<std::uint16_t>(10), le<std::uint32_t>(1)}));
}

TEST(AcknowledgeListResponse, EachAdderRaisesItsOwnCount) {
  BXPDataItem item(*AcknowledgeListResponse);
  AcknowledgeListResponseView v(item);
  // The two adders get one call each, so a mix-up of the lists or counts would show as 2 and 0.
  v.add_acknowledged_serial(BrixanaSerialNumber(1));
  v.add_not_acknowledged_serial(BrixanaSerialNumber(2));
  EXPECT_EQ(v.acknowledged_serials().size(), 1u);
  EXPECT_EQ(v.not_acknowledged_serials().size(), 1u);
  EXPECT_EQ(v.num_acknowledged(), 1u);
  EXPECT_EQ(v.num_not_acknowledged(), 1u);
}

TEST(PowerReport, AddsPortInformationEntries) {
  BXPDataItem item(*PowerReport);
  item.set("port_mask", u(3));
  PowerReportView v(item);
  // Called without arguments, the adder appends an entry with both fields at 0.
  v.add_port_information();
  v.add_port_information(u(12), u(3));
  ASSERT_EQ(v.port_information().size(), 2u);
  EXPECT_EQ(v.port_information()[0].text(), "0, 0");
  EXPECT_EQ(v.port_information()[1].text(), "12, 3");
  EXPECT_EQ(v.port_mask(), 3u);
}

TEST(RFAgilityWrite, AddsBucketSettingsInFieldOrder) {
  BXPDataItem item(*RFAgilityWrite);
  RFAgilityWriteView v(item);
  // A single unnamed value fills the first member, the channel.
  v.add_bucket_settings({u(11)});
  // Designated initializers must follow the order in which the members are declared. Those left
  // out come through as 0.
  v.add_bucket_settings({.prf = u(64), .max_off_time = u(9)});
  ASSERT_EQ(v.bucket_settings().size(), 2u);
  EXPECT_EQ(v.bucket_settings()[0].text(), "11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0");
  EXPECT_EQ(v.bucket_settings()[1].text(), "0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9");
  Bytes frame = item._encode();
  // The frame is a 4-byte header, 4 bytes of the item's own fields and two entries of 15 bytes, 38
  // in total.
  EXPECT_EQ(frame.size(), 4u + 4u + 2u * 15u);
}

TEST(TypedViews, RefuseAnObjectOfAnotherClass) {
  BXPDataItem item(*ForceConflict);
  // Braces are needed: PinItemView(item) as a statement would declare a new variable called item
  // and test nothing. The class is checked when the view is made, before a field is touched.
  EXPECT_THROW(PinItemView{item}, ValueTypeError);
  EXPECT_THROW(AcknowledgeListResponseView{item}, ValueTypeError);
  EXPECT_THROW(ExecuteDeviceCommandV2View{item}, ValueTypeError);
  Record r = PortInformation->construct({});
  EXPECT_THROW(PinConfigView{r}, ValueTypeError);
}

}  // namespace
}  // namespace trel::bxp::data_items
