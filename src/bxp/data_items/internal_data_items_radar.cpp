// Radar, angle-of-arrival and self-calibration items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl AngleOfArrivalV4{"AngleOfArrivalV4", 0x808C, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("rx_interface_id"),
    DIUInt8Attr("packet_type"),
    DIUInt8Attr("channel"),
    DIUInt8Attr("preamble_code"),
    DIUInt16Attr("unused"),
    DIUInt32Attr("tx_sequence"),
    DIUInt64Attr("rx_dt"),
    DIUInt64Attr("rx_nt"),
    DIUInt8Attr("rc_phase"),
    DIUInt16Attr("fp_index"),
    DISignalStrengthAttr("signal_strength"),
    DIFixedLengthBytesAttr("acc_mem", 16),
}, hooks::AngleOfArrivalV4};

// Element record of RadarDebugV1. The phase and weight are 8-byte doubles, which makes up more
// than half of each record.
const RecordClassDecl RadarInterfaceData{"RadarInterfaceData", {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_identifier"),
    DIUInt64Attr("rx_dt"),
    DIDoubleAttr("rx_phase"),
    DIDoubleAttr("weight"),
    DIUInt8Attr("status"),
}, hooks::RadarInterfaceData};

// `num_interfaces` stands directly before the list it describes, and the list comes last. Keep
// that order, since a reader going front to back then knows the count before the first record.
const ItemClassDecl RadarDebugV1{"RadarDebugV1", 0x808D, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt64Attr("tx_sequence"),
    DIUInt32Attr("rho"),
    DIDoubleAttr("theta"),
    DIDoubleAttr("phi"),
    DIUInt8Attr("num_interfaces"),
    DIListAttr("interface_data", RadarInterfaceData),
}};

// Adds `uwb_packet_type`, `first_path` and `total_path` to the first version, 1 + 8 + 8 = 17 bytes
// per interface. They are inserted in the middle, so `rx_dt` and what follows it move as well.
const RecordClassDecl RadarInterfaceDataV2{"RadarInterfaceDataV2", {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_identifier"),
    DIUInt8Attr("uwb_packet_type"),
    DIUInt64Attr("rx_dt"),
    DIDoubleAttr("rx_phase"),
    DIDoubleAttr("first_path"),
    DIDoubleAttr("total_path"),
    DIDoubleAttr("weight"),
    DIUInt8Attr("status"),
}, hooks::RadarInterfaceDataV2};

// Its fixed part equals that of RadarDebugV1; only the element record differs. With four
// interfaces the payload is 4 x 17 = 68 bytes longer, so the type code has to decide which record
// is used.
const ItemClassDecl RadarDebugV2{"RadarDebugV2", 0x808E, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt64Attr("tx_sequence"),
    DIUInt32Attr("rho"),
    DIDoubleAttr("theta"),
    DIDoubleAttr("phi"),
    DIUInt8Attr("num_interfaces"),
    DIListAttr("interface_data", RadarInterfaceDataV2),
}};

// Shares its description with RadarDebugV2.
const ItemClassDecl SelfCalibrationDebug{"SelfCalibrationDebug", 0x808F, {
    DIUInt64Attr("network_time"),
    DIFloatAttr("phase_cal_0"),
    DIFloatAttr("phase_cal_1"),
    DIFloatAttr("phase_cal_2"),
    DIFloatAttr("phase_cal_3"),
    DIFloatAttr("phase_cal_4"),
    DIInt64Attr("dt_cal_0"),
    DIInt64Attr("dt_cal_1"),
    DIInt64Attr("dt_cal_2"),
    DIInt64Attr("dt_cal_3"),
    DIInt64Attr("dt_cal_4"),
}, hooks::SelfCalibrationDebug};

// `phase_data` has no count field. Its values take 2 bytes each, so 40 bytes after `quality` are
// 20 values. `quality` itself is always 5 bytes, whatever the length of the list.
const ItemClassDecl PhaseBackhaul{"PhaseBackhaul", 0x80A7, {
    DISerialNumberAttr("phase_array_serial"),
    DISerialNumberAttr("source_serial"),
    DIUInt8Attr("sequence_number"),
    DIFixedLengthBytesAttr("quality", 5),
    DIUInt16ListAttr("phase_data"),
}};

// Four phase and time pairs, interleaved, follow a single `tx_dt`. That one is 8 bits wide while
// each `rx_dt_` field has 16, so the record is 1 + 8 x 2 = 17 bytes.
const RecordClassDecl SingleAntennaSelfCalibration{"SingleAntennaSelfCalibration", {
    DIUInt8Attr("tx_dt"),
    DIUInt16Attr("rx_phase_0"),
    DIUInt16Attr("rx_dt_0"),
    DIUInt16Attr("rx_phase_1"),
    DIUInt16Attr("rx_dt_1"),
    DIUInt16Attr("rx_phase_2"),
    DIUInt16Attr("rx_dt_2"),
    DIUInt16Attr("rx_phase_3"),
    DIUInt16Attr("rx_dt_3"),
}, hooks::SingleAntennaSelfCalibration};

// No field counts the antennas. The records are 17 bytes each, so 85 bytes of `antenna_data` hold
// five of them.
const ItemClassDecl SelfCalibrationInputData{"SelfCalibrationInputData", 0x80A8, {
    DISerialNumberAttr("source_serial_number"),
    DIListAttr("antenna_data", SingleAntennaSelfCalibration),
}};

// Adds a sixth phase, a sixth time and `num_interfaces` to SelfCalibrationDebug, growing it from
// 68 to 81 bytes. `phase_cal_5` goes in before the times, so each shared `dt_cal_` field sits 4
// bytes later than before. All six pairs take up space whatever `num_interfaces` says.
const ItemClassDecl SelfCalibrationDebugV2{"SelfCalibrationDebugV2", 0x80AF, {
    DIUInt64Attr("network_time"),
    DIFloatAttr("phase_cal_0"),
    DIFloatAttr("phase_cal_1"),
    DIFloatAttr("phase_cal_2"),
    DIFloatAttr("phase_cal_3"),
    DIFloatAttr("phase_cal_4"),
    DIFloatAttr("phase_cal_5"),
    DIInt64Attr("dt_cal_0"),
    DIInt64Attr("dt_cal_1"),
    DIInt64Attr("dt_cal_2"),
    DIInt64Attr("dt_cal_3"),
    DIInt64Attr("dt_cal_4"),
    DIInt64Attr("dt_cal_5"),
    DIInt8Attr("num_interfaces"),
}, hooks::SelfCalibrationDebugV2};

// Version 2 with the source's serial number in front, which moves every other field; the two
// versions share no offsets despite their equal field lists.
const ItemClassDecl SelfCalibrationDebugV3{"SelfCalibrationDebugV3", 0x80B4, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIFloatAttr("phase_cal_0"),
    DIFloatAttr("phase_cal_1"),
    DIFloatAttr("phase_cal_2"),
    DIFloatAttr("phase_cal_3"),
    DIFloatAttr("phase_cal_4"),
    DIFloatAttr("phase_cal_5"),
    DIInt64Attr("dt_cal_0"),
    DIInt64Attr("dt_cal_1"),
    DIInt64Attr("dt_cal_2"),
    DIInt64Attr("dt_cal_3"),
    DIInt64Attr("dt_cal_4"),
    DIInt64Attr("dt_cal_5"),
    DIInt8Attr("num_interfaces"),
}, hooks::SelfCalibrationDebugV3};

// Version 3 with `channel` at the end and `num_interfaces` now unsigned. The change of sign shows
// from 128 up: the byte 200 reads as 200 here but as -56 in version 3.
const ItemClassDecl SelfCalibrationDebugV4{"SelfCalibrationDebugV4", 0x80B6, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIFloatAttr("phase_cal_0"),
    DIFloatAttr("phase_cal_1"),
    DIFloatAttr("phase_cal_2"),
    DIFloatAttr("phase_cal_3"),
    DIFloatAttr("phase_cal_4"),
    DIFloatAttr("phase_cal_5"),
    DIInt64Attr("dt_cal_0"),
    DIInt64Attr("dt_cal_1"),
    DIInt64Attr("dt_cal_2"),
    DIInt64Attr("dt_cal_3"),
    DIInt64Attr("dt_cal_4"),
    DIInt64Attr("dt_cal_5"),
    DIUInt8Attr("num_interfaces"),
    DIUInt8Attr("channel"),
}, hooks::SelfCalibrationDebugV4};

// RadarInterfaceDataV2 without the serial number. What is left takes 1 + 1 + 8 + 4 x 8 + 1 = 43
// bytes, and `interface_identifier` is now the only field that says where a measurement came from.
const RecordClassDecl RadarInterfaceDataV3{"RadarInterfaceDataV3", {
    DIUInt8Attr("interface_identifier"),
    DIUInt8Attr("uwb_packet_type"),
    DIUInt64Attr("rx_dt"),
    DIDoubleAttr("rx_phase"),
    DIDoubleAttr("first_path"),
    DIDoubleAttr("total_path"),
    DIDoubleAttr("weight"),
    DIUInt8Attr("status"),
}, hooks::RadarInterfaceDataV3};

// `distance`, `azimuth` and `elevation` take the places and widths of `rho`, `theta` and `phi` in
// RadarDebugV2. The five fields from `pos_quality` to `end_phase_error` are new and push
// `num_interfaces` back by 2 + 2 + 2 + 4 + 4 = 14 bytes.
const ItemClassDecl RadarDebugV3{"RadarDebugV3", 0x80B7, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt64Attr("tx_sequence"),
    DIUInt32Attr("distance"),
    DIDoubleAttr("azimuth"),
    DIDoubleAttr("elevation"),
    DIUInt16Attr("pos_quality"),
    DIUInt16Attr("dist_quality"),
    DIUInt16Attr("dt_search_angle"),
    DIUInt32Attr("start_phase_error"),
    DIUInt32Attr("end_phase_error"),
    DIUInt8Attr("num_interfaces"),
    DIListAttr("interface_data", RadarInterfaceDataV3),
}};

// Floats replace the doubles and both identifying bytes are gone, cutting a record from 43 to 25
// bytes. Nothing in it names the interface, so the order of the list must be preserved.
// RadarPositionDebugData uses the record too: with four interfaces it takes 18 + 4 x 25 = 118
// bytes, and a change of size here changes that sum.
const RecordClassDecl RadarInterfaceDataV4{"RadarInterfaceDataV4", {
    DIUInt64Attr("rx_dt"),
    DIFloatAttr("rx_phase"),
    DIFloatAttr("first_path"),
    DIFloatAttr("total_path"),
    DIFloatAttr("weight"),
    DIUInt8Attr("status"),
}, hooks::RadarInterfaceDataV4};

// `azimuth` and `elevation` shrink from doubles to 16-bit integers, so values cannot be passed
// between this item and RadarDebugV3 without conversion. That saves 12 bytes and the two angular
// differences add 4, which leaves the fixed part 8 bytes shorter.
const ItemClassDecl RadarDebugV4{"RadarDebugV4", 0x80B8, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt64Attr("tx_sequence"),
    DIUInt32Attr("distance"),
    DIUInt16Attr("azimuth"),
    DIUInt16Attr("elevation"),
    DIUInt16Attr("pos_quality"),
    DIUInt16Attr("dist_quality"),
    DIUInt16Attr("dt_search_angle"),
    DIUInt32Attr("start_phase_error"),
    DIUInt32Attr("end_phase_error"),
    DIUInt16Attr("short_dt_angular_difference"),
    DIUInt16Attr("long_dt_angular_difference"),
    DIUInt8Attr("num_interfaces"),
    DIListAttr("interface_data", RadarInterfaceDataV4),
}};

// Fixed part 18 bytes, then `num_interfaces` records of 25 bytes.
const RecordClassDecl RadarPositionDebugData{"RadarPositionDebugData", {
    DIUInt8Attr("channel"),
    DIUInt16Attr("azimuth"),
    DIUInt16Attr("elevation"),
    DIUInt16Attr("pos_quality"),
    DIUInt32Attr("sum_of_phase_error"),
    DIUInt16Attr("dt_search_angle"),
    DIUInt16Attr("short_dt_angular_difference"),
    DIUInt16Attr("long_dt_angular_difference"),
    DIUInt8Attr("num_interfaces"),
    DIListAttr("interface_data", RadarInterfaceDataV4),
}, hooks::RadarPositionDebugData, {"distance", "dist_quality"}};

// Its own decoder bounds each position record by the record's interface count.
const ItemClassDecl RadarDebugV5{"RadarDebugV5", 0x80BB, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt8Attr("tx_sequence"),
    DIUInt32Attr("distance"),
    DIUInt16Attr("dist_quality"),
    DIUInt8Attr("num_channels"),
    DIListAttr("position_data", RadarPositionDebugData),
}, hooks::RadarDebugV5};

// Element record of PhaseOrientationDebug. `angle` and `weight` are 16-bit integers here, not the
// floating-point values of the radar interface records.
const RecordClassDecl AnchorAngleData{"AnchorAngleData", {
    DISerialNumberAttr("serial_number"),
    DIUInt16Attr("angle"),
    DIUInt8Attr("status"),
    DIUInt16Attr("weight"),
}};

// `x`, `y`, `z` and `w` are signed 32-bit integers, so negative components survive decoding. The
// layout has no count for `angle_data`, which therefore has to remain the last field.
const ItemClassDecl PhaseOrientationDebug{"PhaseOrientationDebug", 0x80BD, {
    DISerialNumberAttr("tag_serial_number"),
    DIUInt64Attr("network_time"),
    DIInt32Attr("x"),
    DIInt32Attr("y"),
    DIInt32Attr("z"),
    DIInt32Attr("w"),
    DIUInt16Attr("quality"),
    DIListAttr("angle_data", AnchorAngleData),
}};

// AngleOfArrivalV4 with a signed 16-bit `ip_poa` appended, so all shared fields keep their
// offsets. `unused` still takes up 2 bytes; dropping it would shift `tx_sequence` and everything
// after it. Each version is tied to hooks of its own, so a change to the common fields concerns
// both.
const ItemClassDecl AngleOfArrivalV6{"AngleOfArrivalV6", 0x80C9, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("rx_interface_id"),
    DIUInt8Attr("packet_type"),
    DIUInt8Attr("channel"),
    DIUInt8Attr("preamble_code"),
    DIUInt16Attr("unused"),
    DIUInt32Attr("tx_sequence"),
    DIUInt64Attr("rx_dt"),
    DIUInt64Attr("rx_nt"),
    DIUInt8Attr("rc_phase"),
    DIUInt16Attr("fp_index"),
    DISignalStrengthAttr("signal_strength"),
    DIFixedLengthBytesAttr("acc_mem", 16),
    DIInt16Attr("ip_poa"),
}, hooks::AngleOfArrivalV6};
// clang-format on

}  // namespace trel::bxp::data_items
