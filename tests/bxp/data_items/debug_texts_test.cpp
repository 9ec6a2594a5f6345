// Debug text forms of the DAMR packet, angle-of-arrival and self-calibration items, decoded from
// bytes as a received datagram gives them: hexadecimal widths, the little-endian packet number,
// the quarter-exact fp_index, the signed accumulator words and whole degrees.
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

// Items are decoded from hand-built payloads and their whole text() is compared, so order, widths
// and separators of the values are checked together. The angle and calibration texts begin with
// the serial from the datagram header, which is passed to decode_as() beside the payload; without
// it text() throws NoSuchField. The expected strings share heads and lists that mirror the
// constants in the payload builders, so a change to one side needs the same change on the other.
const BrixanaSerialNumber kHeader(0x11223344u);

// --- DAMR packet --------------------------------------------------------------------------------

struct DamrCase {
  int damr_type;
  Bytes packet;
  std::string text;
};

class DamrText : public ::testing::TestWithParam<DamrCase> {};

// The type has two upper-case hex digits; the packet is lower-case without leading zeros. Bytes 01
// 02 00 are read from the last to the first as 0x000201 and shown as 0x201, and an empty packet is
// shown as 0x0.
TEST_P(DamrText, ShowsTheTypeAndThePacketAsOneLittleEndianNumber) {
  const DamrCase& c = GetParam();
  BXPDataItem item = decode_as(*DamrPacket, cat({B({c.damr_type}), c.packet}));
  EXPECT_EQ(item.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Values, DamrText,
                         ::testing::Values(DamrCase{10, B({0x01, 0x02, 0x00}), "0x0A, 0x201"},
                                           DamrCase{255, {}, "0xFF, 0x0"}, DamrCase{1, B({0x00, 0x10}), "0x01, 0x1000"},
                                           DamrCase{1, B({0x10, 0x00}), "0x01, 0x10"},
                                           DamrCase{0, B({0, 0, 0}), "0x00, 0x0"},
                                           DamrCase{2, B({0xEF, 0xBE, 0xAD, 0xDE}), "0x02, 0xdeadbeef"}));

TEST(DamrText, NeedsNoHeaderSerial) {
  BXPDataItem item(*DamrPacket);
  EXPECT_EQ(item.text(), "0x00, 0x0");
}

// --- angle of arrival ---------------------------------------------------------------------------

Bytes angle_payload(std::uint16_t fp_index, const Bytes& acc_mem) {
  // The 37 bytes before acc_mem are fixed apart from fp_index. The values 0xAB and 0xBEEF appear
  // in no expected text, so a field shown by mistake would stand out.
  return cat({le<std::uint32_t>(0x0A0B0C0D), B({2, 0x0F, 5, 0xAB}), le<std::uint16_t>(0xBEEF), le<std::uint32_t>(1000),
              le<std::uint64_t>(123456789012ull), le<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()),
              B({200}), le(fp_index), le<std::uint16_t>(100), le<std::uint16_t>(200), acc_mem});
}

// The cast keeps the bit pattern, so -1 becomes FF FF and -32768 becomes 00 80.
Bytes accumulator(std::initializer_list<std::int16_t> words) {
  Bytes out;
  for (std::int16_t w : words) {
    Bytes b = le(static_cast<std::uint16_t>(w));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The text order differs from the byte order: the 2 is shown before the serial 0A:0B:0C:0D but
// follows it in the payload.
const std::string kAngleHead =
    "11:22:33:44, 0x808C, 2, 0A:0B:0C:0D, 0x0F, 5, 1000, 123456789012, 18446744073709551615, 200, ";

TEST(AngleOfArrival, V4ShowsThirteenValuesAndNeverThePreambleCodeOrUnused) {
  BXPDataItem item = decode_as(*AngleOfArrivalV4,
                               angle_payload(745, accumulator({1, -1, 256, -256, 32767, -32768, 0, 7})), kHeader);
  EXPECT_EQ(item.text(), kAngleHead + "11.640625, 100, 200, (1, -1, 256, -256, 32767, -32768, 0, 7)");
}

TEST(AngleOfArrival, V6AddsTheSignedPhaseOfArrival) {
  // The phase comes after the 16 accumulator bytes, in the payload as in the text.
  Bytes payload = cat({angle_payload(0, filled(16, 0xFF)), le<std::int16_t>(-5)});
  BXPDataItem item = decode_as(*AngleOfArrivalV6, payload, kHeader);
  std::string v6_head = kAngleHead;
  v6_head.replace(v6_head.find("0x808C"), 6, "0x80C9");
  EXPECT_EQ(item.text(), v6_head + "0.0, 100, 200, (-1, -1, -1, -1, -1, -1, -1, -1), -5");
}

struct FpCase {
  std::uint16_t fp_index;
  std::string shown;
};

class FpIndex : public ::testing::TestWithParam<FpCase> {};

// Dividing a 16-bit value by 64 needs at most six decimals, so nothing is rounded: 745 / 64 = 11 +
// 41 / 64 = 11.640625. Whole results keep one decimal, as in 2.0.
TEST_P(FpIndex, IsShownAsTheExactQuotientBy64) {
  BXPDataItem item = decode_as(*AngleOfArrivalV4, angle_payload(GetParam().fp_index, filled(16, 0)), kHeader);
  EXPECT_EQ(item.text(), kAngleHead + GetParam().shown + ", 100, 200, (0, 0, 0, 0, 0, 0, 0, 0)");
}

INSTANTIATE_TEST_SUITE_P(Values, FpIndex,
                         ::testing::Values(FpCase{0, "0.0"}, FpCase{1, "0.015625"}, FpCase{128, "2.0"},
                                           FpCase{745, "11.640625"}, FpCase{65535, "1023.984375"}));

TEST(AngleOfArrival, AccumulatorWordsAreLittleEndian) {
  // The bytes 01 00 00 01 give 1 and 256; read big-endian they would give 256 and 1.
  BXPDataItem item = decode_as(*AngleOfArrivalV4, angle_payload(0, cat({B({0x01, 0x00, 0x00, 0x01}), filled(12, 0)})),
                               kHeader);
  EXPECT_EQ(item.text(), kAngleHead + "0.0, 100, 200, (1, 256, 0, 0, 0, 0, 0, 0)");
}

TEST(AngleOfArrival, NeedsAHeaderSerialAndSixteenAccumulatorBytes) {
  BXPDataItem item = decode_as(*AngleOfArrivalV4, angle_payload(0, filled(16, 0)));
  EXPECT_THROW(item.text(), NoSuchField);
  // The header serial is added first, so that the second failure comes from acc_mem: eight 16-bit
  // words need 16 bytes and 15 are there.
  item.bxp_header_serial = kHeader;
  item.set("acc_mem", Value(filled(15, 0)));
  EXPECT_THROW(item.text(), Error);
}

// --- self-calibration ---------------------------------------------------------------------------

// Phases as single-precision radians: pi/2, 3pi/4, -0.004, 0, 1 and pi.
Bytes phases(int count) {
  // The count may be at most 6, the length of this table. In degrees, -0.004 is about -0.23 and
  // shows as -0, and 1 is about 57.3 and shows as 57. Single-precision pi / 2 is slightly off 90
  // degrees and rounds back to it.
  const float values[] = {
      static_cast<float>(std::numbers::pi / 2), static_cast<float>(3 * std::numbers::pi / 4), -0.004f, 0.0f, 1.0f,
      static_cast<float>(std::numbers::pi)};
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes b = le_f32(values[i]);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes offsets(int count) {
  // The count may be at most 6 here too. The shift starts from a 64-bit 1 because shifting an int
  // by 62 is undefined.
  const std::int64_t values[] = {-5, 0, 1, -1, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::min()};
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes b = le(values[i]);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

const std::string kDegrees5 = "90, 135, -0, 0, 57";
const std::string kDegrees6 = kDegrees5 + ", 180";
const std::string kOffsets5 = "-5, 0, 1, -1, 4611686018427387904";
const std::string kOffsets6 = kOffsets5 + ", -9223372036854775808";

struct CalibrationCase {
  const ItemClass* cls;
  Bytes payload;
  std::string text;
};

class CalibrationText : public ::testing::TestWithParam<CalibrationCase> {};

// The same payload is decoded a second time without a header serial, which shows that decoding
// works without it and just the text needs it.
TEST_P(CalibrationText, ShowsPhasesInWholeDegreesAndTheInterfaceCountByItsKind) {
  BXPDataItem item = decode_as(*GetParam().cls, GetParam().payload, kHeader);
  EXPECT_EQ(item.text(), GetParam().text);
  BXPDataItem alone = decode_as(*GetParam().cls, GetParam().payload);
  EXPECT_THROW(alone.text(), NoSuchField);
}

// The first version has five phases and offsets, 8 + 5 * 4 + 5 * 8 = 68 bytes; the later ones have
// six of each. The byte 0xFF tells the two kinds of count apart: -1 if signed, 255 if unsigned.
INSTANTIATE_TEST_SUITE_P(
    Versions, CalibrationText,
    ::testing::Values(
        CalibrationCase{&*SelfCalibrationDebug, cat({le<std::uint64_t>(77), phases(5), offsets(5)}),
                        "11:22:33:44, 0x808F, 77, " + kDegrees5 + ", " + kOffsets5},
        // num_interfaces 0xFF is a signed byte here ...
        CalibrationCase{&*SelfCalibrationDebugV2, cat({le<std::uint64_t>(77), phases(6), offsets(6), B({0xFF})}),
                        "11:22:33:44, 0x80AF, 77, " + kDegrees6 + ", " + kOffsets6 + ", -1"},
        CalibrationCase{&*SelfCalibrationDebugV3,
                        cat({le<std::uint32_t>(0x0A0B0C0D), le<std::uint64_t>(77), phases(6), offsets(6), B({0xFF})}),
                        "11:22:33:44, 0x80B4, 0A:0B:0C:0D, 77, " + kDegrees6 + ", " + kOffsets6 + ", -1"},
        // ... and an unsigned one here.
        CalibrationCase{&*SelfCalibrationDebugV4,
                        cat({le<std::uint32_t>(0x0A0B0C0D), le<std::uint64_t>(77), phases(6), offsets(6),
                             B({0xFF, 9})}),
                        "11:22:33:44, 0x80B6, 0A:0B:0C:0D, 77, " + kDegrees6 + ", " + kOffsets6 + ", 255, 9"}),
    [](const auto& info) { return info.param.cls->name(); });

struct FixedCase {
  double value;
  std::string text;
};

class WholeNumber : public ::testing::TestWithParam<FixedCase> {};

TEST_P(WholeNumber, RoundsHalfToEvenKeepsNegativeZeroAndSpellsSpecials) {
  EXPECT_EQ(codecs::fixed0(GetParam().value), GetParam().text);
}

// Ties go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. A value just above a
// tie, 89.5000000001, rounds up. 1e20 exceeds the 64-bit integer range and still prints in full.
// The sign is kept for zero and infinity but dropped for NaN.
INSTANTIATE_TEST_SUITE_P(Values, WholeNumber,
                         ::testing::Values(FixedCase{0.5, "0"}, FixedCase{1.5, "2"}, FixedCase{2.5, "2"},
                                           FixedCase{-0.4, "-0"}, FixedCase{-0.5, "-0"}, FixedCase{-0.0, "-0"},
                                           FixedCase{89.5000000001, "90"}, FixedCase{1e20, "100000000000000000000"},
                                           FixedCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                                           FixedCase{-std::numeric_limits<double>::quiet_NaN(), "nan"},
                                           FixedCase{std::numeric_limits<double>::infinity(), "inf"},
                                           FixedCase{-std::numeric_limits<double>::infinity(), "-inf"}));

}  // namespace
}  // namespace trel::bxp::data_items
