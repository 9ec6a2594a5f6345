// Element records: constructors (by position, by name, defaults, the records whose parameters
// differ from their fields), text forms with their number formats, the radar position record's
// own text, PinConfig's bit fields and equality, and the clock-domain record and field kind.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

// Makes an unsigned 64-bit Value from a plain literal, which would otherwise be an int.
Value u(std::uint64_t v) { return Value(v); }

// Fills the positional half of RecordArgs and leaves the named half empty; named() below does the
// reverse.
RecordArgs pos(std::vector<Value> values) { return RecordArgs{std::move(values), {}}; }
RecordArgs named(std::vector<std::pair<std::string, Value>> values) { return RecordArgs{{}, std::move(values)}; }

// --- construction and text of the records that follow the generic rule -------------------------

struct TextCase {
  const char* name;
  // The cases pass &*Name, which turns the class handle into a plain pointer that can be stored in
  // a table.
  const RecordClass* cls;
  RecordArgs args;
  std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RecordText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordText, ShowsTheFieldsInDefinitionOrderJoinedByCommaBlank) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.cls->construct(c.args).text(), c.text);
}

// This value has twenty digits and does not fit a signed 64-bit integer, so a text form that went
// through a signed type would show it as -1.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Arguments fill fields by place or by name, and the rest show their defaults: channel 5 and prf
// 64 give "5, 64" and then ten zeros. Reals given a value keep a decimal point or an exponent, as
// in 2.0 and 1e-05. In SingleAntennaSelfCalibration the phase comes before the time of the same
// antenna, so rx_phase_0 = 2 and rx_dt_0 = 3 show as "2, 3", and rx_dt_3 comes last. The case
// names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordText,
    ::testing::Values(
        TextCase{"PortInformationDefault", &*PortInformation, {}, "0, 0"},
        TextCase{"PortInformation", &*PortInformation, pos({u(12), u(3)}), "12, 3"},
        TextCase{"BucketSettingsByName", &*BucketSettings, named({{"channel", u(5)}, {"prf", u(64)}}),
                 "5, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0"},
        TextCase{"BucketSettingsByPosition", &*BucketSettings, pos({u(1), u(2), u(3)}),
                 "1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0"},
        TextCase{"MultiRangeRxDefault", &*MultiRangeRx, {}, "00:00:00:00, 0, 0, 0, 0, 0, 0"},
        TextCase{"TagOwnershipReport", &*TagOwnershipReport,
                 named({{"num_packets_heard", u(17)}, {"avg_receiving_anchors", u(3)}}), "00:00:00:00, 17, 3"},
        TextCase{"AnchorStampRxDefault", &*AnchorStampRx, {}, "00:00:00:00, 0, 0, 0"},
        TextCase{"AnchorMrStampRxSequence", &*AnchorMrStampRx, named({{"sequence", u(9)}}), "00:00:00:00, 0, 0, 0, 9"},
        TextCase{"SeederIndexEntryKeepsThePlainInteger", &*SeederIndexSerialNumberMapEntry,
                 named({{"seeder_index", u(3)}, {"serial_number", u(1234)}}), "3, 1234"},
        TextCase{"SeederIndexEntrySerialOnly", &*SeederIndexSerialNumberMapEntry, named({{"serial_number", u(1234)}}),
                 "0, 1234"},
        TextCase{"ValueWiderThanItsFieldShownInFull", &*PortInformation, pos({u(300), u(70000)}), "300, 70000"},
        TextCase{"RadarInterfaceDataDefault", &*RadarInterfaceData, {}, "00:00:00:00, 0, 0, 0, 0, 0"},
        TextCase{"RadarInterfaceDataV2Default", &*RadarInterfaceDataV2, {}, "00:00:00:00, 0, 0, 0, 0, 0, 0, 0, 0"},
        TextCase{"RadarInterfaceDataV3Default", &*RadarInterfaceDataV3, {}, "0, 0, 0, 0, 0, 0, 0, 0"},
        // Real fields never given a value hold the integer 0 and show "0", not "0.0".
        TextCase{"RadarInterfaceDataV4Default", &*RadarInterfaceDataV4, {}, "0, 0, 0, 0, 0, 0"},
        TextCase{"RadarInterfaceDataV4", &*RadarInterfaceDataV4,
                 pos({u(1000), Value(0.5), Value(1.0), Value(2.0), Value(0.25), u(1)}), "1000, 0.5, 1.0, 2.0, 0.25, 1"},
        TextCase{"RealsInExponentForm", &*RadarInterfaceDataV3,
                 pos({u(1), u(2), u(3), Value(1e-05), Value(1.5e16), Value(-0.125), Value(-0.0), u(0)}),
                 "1, 2, 3, 1e-05, 1.5e+16, -0.125, -0.0, 0"},
        TextCase{"SingleAntennaSelfCalibrationPhaseBeforeTime", &*SingleAntennaSelfCalibration,
                 named({{"tx_dt", u(1)}, {"rx_phase_0", u(2)}, {"rx_dt_0", u(3)}, {"rx_dt_3", u(9)}}),
                 "1, 2, 3, 0, 0, 0, 0, 0, 9"},
        TextCase{"EthernetPortStatusTwentyDigitCounters", &*EthernetPortStatus,
                 named({{"port_rx_good_count", u(kMax64)},
                        {"port_rx_error_count", u(kMax64)},
                        {"port_tx_count", u(kMax64)}}),
                 "0, 0, 0, 18446744073709551615, 18446744073709551615, 18446744073709551615, 0, 0"},
        TextCase{"PinConfig", &*PinConfig, pos({u(42)}), "42"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementRecords, SerialNumberFieldsAreWrappedExceptInTheSeederIndexEntry) {
  Record mr = MultiRangeRx->construct({});
  // The serial number was not passed, so the wrapping applies to the default 0 as well as to given
  // values.
  EXPECT_TRUE(mr.get("rx_serial_number").is_serial());
  EXPECT_EQ(mr.get("rx_serial_number").as_serial().as_int(), 0u);
  Record seeder = SeederIndexSerialNumberMapEntry->construct(named({{"serial_number", u(1234)}}));
  EXPECT_TRUE(seeder.get("serial_number").is_int());
  // The default is a plain integer too, so code that reads this entry must not call as_serial() on
  // it.
  EXPECT_TRUE(SeederIndexSerialNumberMapEntry->construct({}).get("serial_number").is_int());
}

TEST(ElementRecords, AnchorMrStampRxStoresSequenceAsSequenceNumber) {
  // The constructor parameter is called sequence but the field it fills is sequence_number, and
  // reading the record by the parameter's name fails. By position it is the fifth argument.
  Record r = AnchorMrStampRx->construct(named({{"sequence", u(9)}}));
  EXPECT_EQ(r.get_u64("sequence_number"), 9u);
  EXPECT_THROW(r.get("sequence"), NoSuchField);
  Record by_position = AnchorMrStampRx->construct(pos({u(1), u(2), u(3), u(4), u(5)}));
  EXPECT_EQ(by_position.get_u64("sequence_number"), 5u);
}

struct RefusedCase {
  const char* name;
  const RecordClass* cls;
  RecordArgs args;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedArguments : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArguments, AreAnArgumentError) {
  // The arguments are checked when the record is built, so a bad call yields no record at all.
  EXPECT_THROW(GetParam().cls->construct(GetParam().args), ArgumentError);
}

// SequenceNumber uses the field's name where the constructor wants the parameter's name, sequence.
// GivenTwice fills voltage by position with 1 and again by name with 2. RadarPositionThirteen
// passes one value more than the twelve parameters of that record.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArguments,
    ::testing::Values(RefusedCase{"AnchorMrStampRxSequenceNumber", &*AnchorMrStampRx,
                                  named({{"sequence_number", u(9)}})},
                      RefusedCase{"TooManyPositional", &*PortInformation, pos({u(1), u(2), u(3)})},
                      RefusedCase{"UnknownName", &*TagOwnershipReport, named({{"anchors", u(1)}})},
                      RefusedCase{"GivenTwice", &*PortInformation, RecordArgs{{u(1)}, {{"voltage", u(2)}}}},
                      RefusedCase{"SeederIndexTooMany", &*SeederIndexSerialNumberMapEntry, pos({u(1), u(2), u(3)})},
                      RefusedCase{"RadarPositionThirteen", &*RadarPositionDebugData, pos(std::vector<Value>(13, u(0)))},
                      RefusedCase{"BucketSettingsMisspelledPrf", &*BucketSettings, named({{"rpf", u(1)}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementRecords, TheTextShowsWhatAHolderStored) {
  Record r = MultiRangeRx->construct({});
  // set() stores the value without wrapping it, so the text is 77 and not the serial form
  // 00:00:00:4D.
  r.set("rx_serial_number", u(77));  // a plain integer in place of the serial number
  EXPECT_EQ(r.text(), "77, 0, 0, 0, 0, 0, 0");
  // A field that was unset has no value to show, and text() throws instead of falling back to the
  // default.
  r.unset("quality");
  EXPECT_THROW(r.text(), NoSuchField);
}

TEST(ElementRecords, ADecodedSinglePrecisionFieldShowsTheWidenedDouble) {
  DIListAttr list("l", *RadarInterfaceDataV4);
  // One entry takes 8 + 4 * 4 + 1 = 25 bytes, the count that _decode must report as consumed.
  Bytes entry = cat({le<std::uint64_t>(5), le_f32(0.3f), le_f32(0.1f), le_f32(2.0f), le_f32(1e-05f), B({1})});
  auto [value, consumed] = list._decode(entry);
  EXPECT_EQ(consumed, 25u);
  // The nearest single to 0.3 becomes 0.30000001192092896 once widened to double, and the text
  // gives the double in full. 2.0 is exact in both formats and stays short.
  EXPECT_EQ(value.as_list().at(0).text(), "5, 0.30000001192092896, 0.10000000149011612, 2.0, 9.999999747378752e-06, 1");
  DIListAttr doubles("l", *RadarInterfaceDataV3);
  // This record carries its reals as doubles, so 0.3 comes back as 0.3. The entry takes 1 + 1 + 8
  // + 4 * 8 + 1 = 43 bytes.
  Bytes v3 = cat({B({1, 2}), le<std::uint64_t>(3), le_f64(0.3), le_f64(0.0), le_f64(0.0), le_f64(0.0), B({0})});
  EXPECT_EQ(doubles._decode(v3).first.as_list().at(0).text(), "1, 2, 3, 0.3, 0.0, 0.0, 0.0, 0");
}

// --- RadarPositionDebugData ---------------------------------------------------------------------

Value interface_v4(std::uint64_t rx_dt, double phase, double first, double total, double weight, std::uint64_t status) {
  // The record is wrapped in a Value because the position record keeps its entries in a List of
  // Values.
  return Value(RadarInterfaceDataV4->construct(pos({u(rx_dt), Value(phase), Value(first), Value(total), Value(weight),
                                                    u(status)})));
}

// Builds a record whose fields hold different numbers, so a swapped or extra field shows up in the
// text. The count is passed apart from the entries, which lets a test make the two disagree. The
// second and sixth arguments, distance and the 77 for dist_quality, do not appear in the text.
Record position(std::uint64_t num_interfaces, List entries, std::uint64_t distance = 0) {
  return RadarPositionDebugData->construct(pos({u(5), u(distance), u(10), u(20), u(30), u(77), u(40), u(50), u(60),
                                                u(70), u(num_interfaces), Value(std::move(entries))}));
}

TEST(RadarPositionDebugData, EntriesRunTogetherWithNoSeparator) {
  List two{interface_v4(1000, 0.5, 1.0, 2.0, 0.25, 1), interface_v4(2000, 0.75, 3.0, 4.0, 0.125, 0)};
  // The "12000" is the first entry's last field, 1, directly followed by the second entry's rx_dt,
  // 2000.
  const std::string expected =
      "5, 10, 20, 30, 40, 50, 60, 70, 2, 1000, 0.5, 1.0, 2.0, 0.25, 12000, 0.75, 3.0, 4.0, 0.125, 0";
  EXPECT_EQ(position(2, two).text(), expected);
  EXPECT_EQ(position(2, two, 123456).text(), expected);  // distance is never shown
}

TEST(RadarPositionDebugData, DistanceAndDistQualityAreConstructorOnlyMembers) {
  Record r = position(0, {}, 99);
  RadarPositionDebugDataView v(r);
  EXPECT_EQ(v.distance(), u(99));
  EXPECT_EQ(v.dist_quality(), u(77));
  EXPECT_EQ(v.num_interfaces(), 0u);
  // Naming one argument leaves the others at their defaults, and the default of the interface list
  // is an empty list.
  Record named_only = RadarPositionDebugData->construct(named({{"dist_quality", u(4)}}));
  EXPECT_EQ(RadarPositionDebugDataView(named_only).dist_quality(), u(4));
  EXPECT_TRUE(RadarPositionDebugDataView(named_only).interface_data().empty());
}

TEST(RadarPositionDebugData, ADefaultRecordShowsNineZerosEachFollowedByCommaBlank) {
  // The nine are the eight shown fields and num_interfaces. The separator after the count is
  // written even though no entry follows it.
  EXPECT_EQ(RadarPositionDebugData->construct({}).text(), "0, 0, 0, 0, 0, 0, 0, 0, 0, ");
}

TEST(RadarPositionDebugData, ShowsNumInterfacesEntriesAndRefusesToReadPastTheList) {
  List two{interface_v4(1, 0.5, 0.5, 0.5, 0.5, 1), interface_v4(2, 0.5, 0.5, 0.5, 0.5, 2)};
  // num_interfaces decides how many entries are shown, not the size of the list: with a count of 1
  // the second entry is left out.
  EXPECT_EQ(position(1, two).text(), "5, 10, 20, 30, 40, 50, 60, 70, 1, 1, 0.5, 0.5, 0.5, 0.5, 1");
  EXPECT_EQ(position(0, two).text(), "5, 10, 20, 30, 40, 50, 60, 70, 0, ");
  // A count of 3 shows entries 0 and 1 and then fails at index 2. A count of 255 on an empty list
  // fails at index 0.
  EXPECT_THROW(position(3, two).text(), IndexError);
  EXPECT_THROW(position(255, {}).text(), IndexError);
  // A count that a holder set below zero shows no entry.
  Record negative = position(0, two);
  // A signed Value is needed here, since u() cannot hold -1. The text shows the count as stored.
  negative.set("num_interfaces", Value(-1));
  EXPECT_EQ(negative.text(), "5, 10, 20, 30, 40, 50, 60, 70, -1, ");
}

// --- PinConfig ----------------------------------------------------------------------------------

struct PinBits {
  std::uint64_t data, configuration, change_report, poll_interval;
};

class PinConfigBits : public ::testing::TestWithParam<PinBits> {};

TEST_P(PinConfigBits, SplitIntoThreeFields) {
  const PinBits& c = GetParam();
  Record r = make_pin_config(u(c.data));
  PinConfigView v(r);
  EXPECT_EQ(v.get_pin_configuration(), c.configuration);
  EXPECT_EQ(v.get_change_report_flag(), c.change_report);
  EXPECT_EQ(v.get_poll_interval(), c.poll_interval);
  EXPECT_EQ(r.text(), std::to_string(c.data));
  // Wrapping the record in a Value must not add a class name or brackets to its text.
  EXPECT_EQ(Value(r).text(), std::to_string(c.data));  // as a list shows it
}

// The configuration is bits 0 to 2, the change report flag bits 3 and 4, and the poll interval
// whatever lies above. 0xA5 is 101 00 101 in binary, which gives 5, 0 and 5. The interval is not
// cut to three bits: 0x1FF shifted right by 5 is 15.
INSTANTIATE_TEST_SUITE_P(Values, PinConfigBits,
                         ::testing::Values(PinBits{0, 0, 0, 0}, PinBits{0xFF, 7, 3, 7}, PinBits{0x18, 0, 3, 0},
                                           PinBits{0xA5, 5, 0, 5}, PinBits{0x1FF, 7, 3, 15}));

TEST(PinConfig, EqualsAnEntryOrAnIntegerOfTheSameDataAndNothingElse) {
  Value five(make_pin_config(u(5)));
  EXPECT_EQ(five, Value(make_pin_config(u(5))));
  EXPECT_EQ(five, Value(5));
  // The comparison must hold with the integer on the left too, so both orders are checked.
  EXPECT_EQ(Value(5), five);
  EXPECT_NE(five, Value(make_pin_config(u(6))));
  EXPECT_NE(five, Value(6));
  EXPECT_NE(five, Value("5"));
  // Equality depends on the kind of value as well as the number: a real 5.0 or a string "5" is not
  // equal, nor is a record of another class whose first field is 5.
  EXPECT_NE(five, Value(5.0));
  EXPECT_NE(five, Value());
  EXPECT_NE(five, Value(PortInformation->construct(pos({u(5), u(0)}))));
  EXPECT_EQ(make_pin_config().get("data"), Value(0));
}

// --- the clock-domain record and field kind -----------------------------------------------------

Bytes sample_domain_bytes() {
  // The fields are three 8-byte integers, a 4-byte single and an 8-byte integer, 36 bytes in all.
  // They hold 1, 2, -1, the single nearest to 0.1 (0x3DCCCCCD) and -2, low byte first.
  return cat({B({1, 0, 0, 0, 0, 0, 0, 0}), B({2, 0, 0, 0, 0, 0, 0, 0}), filled(8, 0xFF), B({0xCD, 0xCC, 0xCC, 0x3D}),
              B({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
}

TEST(ClockDomain, ANewRecordIsThirtySixZeroBytesAndShowsItsDefaults) {
  DIDomainInfoAttr attr("proc_domain");
  Value fresh = attr.default_value();
  // The slope defaults to a real, so it shows "0.0" while the integer fields show "0".
  EXPECT_EQ(fresh.text(), "0, 0, 0, 0.0, 0");
  EXPECT_EQ(attr._encode(fresh), filled(36, 0));
  auto [back, consumed] = attr._decode(filled(36, 0));
  EXPECT_EQ(consumed, 36u);
  EXPECT_EQ(back.text(), "0, 0, 0, 0.0, 0");
}

TEST(ClockDomain, SlopeTravelsAtSinglePrecision) {
  DIDomainInfoAttr attr("radio_domain");
  Value record = attr.default_value();
  // as_object() gives a reference into record, so the sets below change the value that is encoded
  // afterwards.
  Object& r = record.as_object();
  r.set("nt64", u(1));
  r.set("domaint", u(2));
  r.set("quality", Value(std::int64_t{-1}));
  r.set("slope", Value(0.1));
  r.set("intercept", Value(std::int64_t{-2}));
  EXPECT_EQ(attr._encode(record), sample_domain_bytes());
  // The four extra bytes must stay unread: the decoder reports 36 consumed, which tells the caller
  // where the next field starts.
  auto [back, consumed] = attr._decode(cat({sample_domain_bytes(), B({9, 9, 9, 9})}));
  EXPECT_EQ(consumed, 36u);
  DomainInformationView v(back.as_object());
  EXPECT_EQ(v.nt64(), 1u);
  EXPECT_EQ(v.domaint(), 2u);
  EXPECT_EQ(v.quality(), -1);
  // The expected value goes through float first. Comparing with the double 0.1 would fail, because
  // decoding cannot bring back the digits lost on the wire.
  EXPECT_EQ(v.slope(), static_cast<double>(0.1f));
  EXPECT_EQ(v.intercept(), -2);
  EXPECT_EQ(back.text(), "1, 2, -1, 0.10000000149011612, -2");
}

TEST(ClockDomain, ShortRecordsAndUnfitSlopesFail) {
  DIDomainInfoAttr attr("proc_domain");
  EXPECT_THROW(attr._decode(filled(35, 0)), DecodeError);
  Value record = attr.default_value();
  // 1e39 is finite as a double but above the largest single, about 3.4e38, so it is refused and
  // not turned into infinity.
  record.as_object().set("slope", Value(1e39));
  EXPECT_THROW(attr._encode(record), EncodeError);
  record.as_object().set("slope", Value(-std::numeric_limits<double>::infinity()));
  Bytes with_infinity = attr._encode(record);
  // An infinity does exist at single precision and is encoded. The slope follows three 8-byte
  // fields, so it sits at offset 24, and 0xFF800000 is minus infinity.
  EXPECT_EQ(Bytes(with_infinity.begin() + 24, with_infinity.begin() + 28), B({0x00, 0x00, 0x80, 0xFF}));
  // The slope is made valid again so that the next error can come only from quality.
  record.as_object().set("slope", Value(0.0));
  record.as_object().set("quality", u(std::uint64_t{1} << 63));  // beyond a signed 64-bit field
  EXPECT_THROW(attr._encode(record), EncodeError);
}

TEST(ClockDomain, AnItemOfSeventyTwoBytesHoldsTheProcessorThenTheRadioDomain) {
  Bytes radio = filled(36, 0);
  // The first byte belongs to nt64, so the radio domain reads 42 there. This tells the two halves
  // apart if their order were swapped.
  radio[0] = 0x2A;
  BXPDataItem item = decode_as(*ClockDomain, cat({sample_domain_bytes(), radio}));
  ClockDomainView v(item);
  EXPECT_EQ(v.proc_domain().text(), "1, 2, -1, 0.10000000149011612, -2");
  EXPECT_EQ(v.radio_domain().text(), "42, 0, 0, 0.0, 0");
  EXPECT_EQ(item._encode(), cat({B({0x18, 0x80, 72, 0}), sample_domain_bytes(), radio}));
  // With 71 bytes the first domain is complete and the second has 35, one too few.
  EXPECT_THROW(decode_as(*ClockDomain, filled(71, 0)), DecodeError);
}

}  // namespace
}  // namespace trel::bxp::data_items
