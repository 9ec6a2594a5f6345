// Debug text forms of the measurement items that engineers read: the DAMR packet, the
// angle-of-arrival reports and the self-calibration reports. Each is one line of values joined by
// ", "; the forms are fixed, since tools compare them as text.
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "bxp/data_items/internal/internal_data_item_fields.h"
#include "bxp/data_items/internal_data_item_codecs.h"
#include "common/text_form.h"

namespace trel::bxp::data_items::codecs {

namespace {

// The header serial that every form but the DAMR one opens with; a missing one is a missing field.
std::string header_serial_text(const BXPDataItem& item) {
  // The serial is tested before it is dereferenced. Callers build the rest of their line after
  // this call, so an item without a serial fails before any text is made.
  if (!item.bxp_header_serial) {
    throw NoSuchField(fmt::format("{} object has no attribute bxp_header_serial", item.class_name()));
  }
  return item.bxp_header_serial->text();
}

// An integer in "0x" and upper-case hexadecimal of at least `width` digits (a negative value keeps
// its sign after the "0x").
std::string hex_upper(const Value& v, int width) {
  // The kind is checked first because the reads below pick between a signed and an unsigned
  // integer only.
  if (!v.is_int()) {
    throw ValueTypeError(fmt::format("a hexadecimal field needs an integer, not {}", kind_name(v)));
  }
  // Signed and unsigned storage are formatted apart, so a negative number keeps its sign and a
  // value above the signed 64-bit range keeps its full magnitude. The width is a minimum and does
  // not count the literal "0x": with width 2, 10 gives "0x0A" and 300 gives "0x12C". A minus sign
  // does count towards it, so -5 gives "0x-5".
  if (std::holds_alternative<std::int64_t>(v.storage())) {
    return fmt::format("0x{:0{}X}", v.as_i64(), width);
  }
  return fmt::format("0x{:0{}X}", v.as_u64(), width);
}

// A number as a double; ValueTypeError for anything else.
double number(const Value& v) {
  // Integers are accepted next to doubles, so a field holding 2 is treated like one holding 2.0.
  if (!v.is_int() && !v.is_double()) {
    throw ValueTypeError(fmt::format("a number is needed, not {}", kind_name(v)));
  }
  return v.as_double();
}

// acc_mem: 16 bytes read as eight little-endian signed 16-bit integers, "(a, b, ...)".
std::string accumulator_text(const Value& v) {
  if (!v.is_bytes()) {
    throw ValueTypeError(fmt::format("acc_mem needs bytes, not {}", kind_name(v)));
  }
  const Bytes& b = v.as_bytes();
  // The exact length is required before the loop, which reads b[i + 1] up to index 15.
  if (b.size() != 16) {
    throw DecodeError(fmt::format("acc_mem unpacking requires 16 bytes, got {}", b.size()));
  }
  std::string out = "(";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i) out += ", ";
    // The shift binds tighter than the OR, so the second byte becomes the high half. Going through
    // the unsigned 16-bit type and then the signed one restores the sign: bytes FE FF make 0xFFFE,
    // shown as -2, while 01 00 gives 1.
    auto word = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | b[i + 1] << 8));
    out += std::to_string(word);
  }
  out += ')';
  return out;
}

// How one value of a self-calibration pattern is shown.
enum class Shown { kPlain, kDegrees };

// One output column: the field to read and how to show it. The position in a column array is the
// position in the printed line.
struct Column {
  std::string_view field;
  Shown shown;
};

// The slots of a self-calibration form's columns.
template <std::size_t N>
std::array<std::size_t, N> column_slots(const ClassInfo& cls, const std::array<Column, N>& columns) {
  // Slot i belongs to column i. calibration_text walks both arrays with one index, so the slots
  // must come from the same column array that is passed to it.
  std::array<std::size_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = fields::slot(cls, columns[i].field);
  return out;
}

// A self-calibration form: header serial, type, then the columns.
template <std::size_t N>
std::string calibration_text(const BXPDataItem& item, const std::array<Column, N>& columns,
                             const std::array<std::size_t, N>& slots) {
  std::string out = header_serial_text(item);
  // The type code is padded to four digits, so 0x12 is printed as "0x0012".
  out += fmt::format(", 0x{:04X}", item.type());
  for (std::size_t i = 0; i < N; ++i) {
    const Value& v = fields::get(item, slots[i]);
    out += ", ";
    // A degrees column passes through number(), so a non-numeric value there raises
    // ValueTypeError; a plain column prints whatever text the value itself gives.
    out += columns[i].shown == Shown::kDegrees ? degrees_text(number(v)) : v.text();
  }
  return out;
}

// These two helpers are constexpr so that the column tables below can be compile-time constants,
// and they keep the choice of form next to the field name.
constexpr Column deg(std::string_view f) { return {f, Shown::kDegrees}; }
constexpr Column plain(std::string_view f) { return {f, Shown::kPlain}; }

// The order matters: angle_of_arrival_text reads these fields by position, so index 2 must stay
// packet_type, 8 fp_index and 10 acc_mem. Moving a name here without changing the indexes there
// puts values in the wrong column.
constexpr std::array<std::string_view, 13> kAngleOfArrivalFields{"rx_interface_id", "source_serial_number",
                                                                 "packet_type",     "channel",
                                                                 "tx_sequence",     "rx_dt",
                                                                 "rx_nt",           "rc_phase",
                                                                 "fp_index",        "signal_strength",
                                                                 "acc_mem",         "preamble_code",
                                                                 "unused"};

// The thirteen values shared by both versions; preamble_code and unused are resolved (they are
// fields of both) but never shown.
std::string angle_of_arrival_text(const BXPDataItem& item, const std::array<std::size_t, 13>& s) {
  // The explicit reference return type stops the lambda from returning a copy of each Value, which
  // the acc_mem bytes would otherwise pay for.
  auto v = [&](std::size_t i) -> const Value& { return fields::get(item, s[i]); };
  std::string out = header_serial_text(item);
  out += fmt::format(", 0x{:04X}", item.type());
  out += ", " + v(0).text();                          // rx_interface_id
  out += ", " + v(1).text();                          // source_serial_number
  out += ", " + hex_upper(v(2), 2);                   // packet_type
  out += ", " + v(3).text();                          // channel
  out += ", " + v(4).text();                          // tx_sequence
  out += ", " + v(5).text();                          // rx_dt
  out += ", " + v(6).text();                          // rx_nt
  out += ", " + v(7).text();                          // rc_phase
  // The stored integer counts 64ths: a raw 1000 becomes 15.625 before it is turned into text.
  out += ", " + text::py_float(number(v(8)) / 64.0);  // fp_index, exact in binary
  out += ", " + v(9).text();                          // signal_strength
  // This is the one column with a length rule: acc_mem of a size other than 16 bytes makes the
  // whole form fail with DecodeError.
  out += ", " + accumulator_text(v(10));              // acc_mem
  return out;
}

}  // namespace

// The bytes are read as one little-endian number and printed from the most significant end. For 34
// 12 00, top stops at 2, the byte 12 opens the text and 34 follows, giving "0x1234".
std::string little_endian_hex(ByteView bytes) {
  std::size_t top = bytes.size();
  while (top > 0 && bytes[top - 1] == 0) --top;  // high zero bytes are leading zeros
  // Empty input and input of zero bytes alone both end here, which also keeps bytes[top - 1] below
  // within bounds.
  if (top == 0) return "0x0";
  // The leading byte is not padded, but the ones after it take two digits each, or inner zeros
  // would vanish: 05 01 must give "0x105", not "0x15".
  std::string out = fmt::format("0x{:x}", bytes[top - 1]);
  // The index is unsigned, so it is compared with zero before being decremented. The body runs
  // from top - 2 down to 0, and not at all when one significant byte is left.
  for (std::size_t i = top - 1; i-- > 0;) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Gives a number with no decimals: 2.5 gives "2", 3.5 gives "4" and -0.4 gives "-0". NaN and the
// infinities are spelled out first, so a NaN with its sign bit set still reads "nan".
std::string fixed0(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt rounds the exact binary value half to even and keeps the sign of a negative zero result.
  return fmt::format("{:.0f}", value);
}

// Multiplying before dividing fixes how the double is rounded. Another grouping may differ in the
// last bit and tip a value lying near a half to the neighbouring whole degree. An angle of pi / 2
// gives "90".
std::string degrees_text(double radians) { return fixed0((radians * 180.0) / std::numbers::pi); }

std::string damr_packet_text(const BXPDataItem& item) {
  // The names are resolved on the first call and kept, so later calls pay for no lookup. The same
  // pattern serves the other forms in this file.
  static const auto s = fields::slots(*DamrPacket, std::array<std::string_view, 2>{"damr_type", "packet"});
  const Value& packet = fields::get(item, s[1]);
  if (!packet.is_bytes()) {
    throw ValueTypeError(fmt::format("packet needs bytes, not {}", kind_name(packet)));
  }
  // The two parts differ in style: the type is upper case and padded to two digits, the packet
  // lower case without padding. Type 10 with packet bytes 01 02 gives "0x0A, 0x201".
  return hex_upper(fields::get(item, s[0]), 2) + ", " + little_endian_hex(packet.as_bytes());
}

std::string angle_of_arrival_v4_text(const BXPDataItem& item) {
  // Each version keeps its own slot array although the names are shared, because a slot number is
  // resolved against one particular class.
  static const auto s = fields::slots(*AngleOfArrivalV4, kAngleOfArrivalFields);
  return angle_of_arrival_text(item, s);
}

std::string angle_of_arrival_v6_text(const BXPDataItem& item) {
  static const auto s = fields::slots(*AngleOfArrivalV6, kAngleOfArrivalFields);
  static const std::size_t ip_poa = fields::slot(*AngleOfArrivalV6, "ip_poa");
  // The V6 line is the shared line with ip_poa added at the end, so the positions of the earlier
  // values match V4.
  return angle_of_arrival_text(item, s) + ", " + fields::get(item, ip_poa).text();
}

std::string self_calibration_debug_text(const BXPDataItem& item) {
  // The array size must agree with the number of entries. A size set too high still compiles and
  // leaves trailing columns with an empty field name.
  static constexpr std::array<Column, 11> columns{plain("network_time"), deg("phase_cal_0"), deg("phase_cal_1"),
                                                  deg("phase_cal_2"),    deg("phase_cal_3"), deg("phase_cal_4"),
                                                  plain("dt_cal_0"),     plain("dt_cal_1"),  plain("dt_cal_2"),
                                                  plain("dt_cal_3"),     plain("dt_cal_4")};
  static const auto slots = column_slots(*SelfCalibrationDebug, columns);
  return calibration_text(item, columns, slots);
}

std::string self_calibration_debug_v2_text(const BXPDataItem& item) {
  // Compared with the first version, this adds phase_cal_5 after the other phases, dt_cal_5 after
  // the other dt values, and num_interfaces last. The added phase moves the dt columns one place
  // to the right.
  static constexpr std::array<Column, 14> columns{plain("network_time"), deg("phase_cal_0"),     deg("phase_cal_1"),
                                                  deg("phase_cal_2"),    deg("phase_cal_3"),     deg("phase_cal_4"),
                                                  deg("phase_cal_5"),    plain("dt_cal_0"),      plain("dt_cal_1"),
                                                  plain("dt_cal_2"),     plain("dt_cal_3"),      plain("dt_cal_4"),
                                                  plain("dt_cal_5"),     plain("num_interfaces")};
  static const auto slots = column_slots(*SelfCalibrationDebugV2, columns);
  return calibration_text(item, columns, slots);
}

std::string self_calibration_debug_v3_text(const BXPDataItem& item) {
  // Holds the V2 columns with source_serial_number in front, so a reader that splits the line
  // finds network_time one place later than in V2.
  static constexpr std::array<Column, 15> columns{plain("source_serial_number"),
                                                  plain("network_time"),
                                                  deg("phase_cal_0"),
                                                  deg("phase_cal_1"),
                                                  deg("phase_cal_2"),
                                                  deg("phase_cal_3"),
                                                  deg("phase_cal_4"),
                                                  deg("phase_cal_5"),
                                                  plain("dt_cal_0"),
                                                  plain("dt_cal_1"),
                                                  plain("dt_cal_2"),
                                                  plain("dt_cal_3"),
                                                  plain("dt_cal_4"),
                                                  plain("dt_cal_5"),
                                                  plain("num_interfaces")};
  static const auto slots = column_slots(*SelfCalibrationDebugV3, columns);
  return calibration_text(item, columns, slots);
}

std::string self_calibration_debug_v4_text(const BXPDataItem& item) {
  // Holds the V3 columns with channel added at the end; the earlier positions are unchanged.
  static constexpr std::array<Column, 16> columns{plain("source_serial_number"),
                                                  plain("network_time"),
                                                  deg("phase_cal_0"),
                                                  deg("phase_cal_1"),
                                                  deg("phase_cal_2"),
                                                  deg("phase_cal_3"),
                                                  deg("phase_cal_4"),
                                                  deg("phase_cal_5"),
                                                  plain("dt_cal_0"),
                                                  plain("dt_cal_1"),
                                                  plain("dt_cal_2"),
                                                  plain("dt_cal_3"),
                                                  plain("dt_cal_4"),
                                                  plain("dt_cal_5"),
                                                  plain("num_interfaces"),
                                                  plain("channel")};
  static const auto slots = column_slots(*SelfCalibrationDebugV4, columns);
  return calibration_text(item, columns, slots);
}

}  // namespace trel::bxp::data_items::codecs
