// Clock, network lock and synchronisation items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl SyncStatsV1{"SyncStatsV1", 0x8017, {
    DIUInt64Attr("tx_dt64"),
    DIDoubleAttr("error"),
    DIDoubleAttr("clock_adjustment"),
}};

// DomainInformation and its field kind DIDomainInfoAttr: internal_data_items.cpp.

const ItemClassDecl ClockDomain{"ClockDomain", 0x8018, {
    DIDomainInfoAttr("proc_domain"),
    DIDomainInfoAttr("radio_domain"),
}};

// `dt40` takes 8 bytes in spite of its name.
const ItemClassDecl NetworkLockV1{"NetworkLockV1", 0x801C, {
    DIUInt64Attr("dt40"),
    DIUInt64Attr("nt64"),
    DIFloatAttr("adjustment"),
}};

// The layout carries the mapping in both directions, a slope and an error each for ntdt and dtnt.
// The times are unsigned and the errors signed, so an error may be negative while a time may not.
// ClockNTDTV2 has no signal_strength.
const ItemClassDecl ClockNTDTV1{"ClockNTDTV1", 0x801D, {
    DIUInt64Attr("nt64"),
    DIUInt64Attr("dt64"),
    DISignalStrengthAttr("signal_strength"),
    DIDoubleAttr("ntdt_slope"),
    DIDoubleAttr("dtnt_slope"),
    DIInt64Attr("ntdt_error"),
    DIInt64Attr("dtnt_error"),
}};

// Field kinds and their order match ClockNTDTV1 exactly, so the payload alone cannot tell the two
// apart; the type code decides whether the first time is read as pt64 or nt64.
const ItemClassDecl ClockPTDT{"ClockPTDT", 0x801E, {
    DIUInt64Attr("pt64"),
    DIUInt64Attr("dt64"),
    DISignalStrengthAttr("signal_strength"),
    DIDoubleAttr("ptdt_slope"),
    DIDoubleAttr("dtpt_slope"),
    DIInt64Attr("ptdt_error"),
    DIInt64Attr("dtpt_error"),
}};

// This is the third class with the ClockNTDTV1 pattern of kinds. A change to one of the three
// layouts does not carry over to the others, as each spells out its own fields.
const ItemClassDecl ClockNTPTV1{"ClockNTPTV1", 0x801F, {
    DIUInt64Attr("nt64"),
    DIUInt64Attr("pt64"),
    DISignalStrengthAttr("signal_strength"),
    DIDoubleAttr("ntpt_slope"),
    DIDoubleAttr("ptnt_slope"),
    DIInt64Attr("ntpt_error"),
    DIInt64Attr("ptnt_error"),
}};

// The first three fields keep the widths of NetworkLockV1, with dt64 in the place of dt40. The two
// new bytes come after them, interface_id at offset 20 and nt_quality at 21, for 22 bytes in all.
const ItemClassDecl NetworkLockV2{"NetworkLockV2", 0x802E, {
    DIUInt64Attr("dt64"),
    DIUInt64Attr("nt64"),
    DIFloatAttr("adjustment"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("nt_quality"),
}};

// Putting interface_id first moves every later field by one byte: nt64 starts at offset 1, dt64 at
// 9 and the slopes at 17 and 25. With both errors the payload is 49 bytes, and a ClockNTDTV1
// payload cannot be read with this layout.
const ItemClassDecl ClockNTDTV2{"ClockNTDTV2", 0x8032, {
    DIUInt8Attr("interface_id"),
    DIUInt64Attr("nt64"),
    DIUInt64Attr("dt64"),
    DIDoubleAttr("ntdt_slope"),
    DIDoubleAttr("dtnt_slope"),
    DIInt64Attr("ntdt_error"),
    DIInt64Attr("dtnt_error"),
}};

// Six 8-byte fields make 48 bytes. Unlike ClockNTDTV2 this version gained no interface_id, so nt64
// stays at offset 0.
const ItemClassDecl ClockNTPTV2{"ClockNTPTV2", 0x8033, {
    DIUInt64Attr("nt64"),
    DIUInt64Attr("pt64"),
    DIDoubleAttr("ntpt_slope"),
    DIDoubleAttr("ptnt_slope"),
    DIInt64Attr("ntpt_error"),
    DIInt64Attr("ptnt_error"),
}};

// Here interface_id follows the time, whereas ClockNTDTV2 and ClockDT start with it; the position
// has to be taken from each class.
const ItemClassDecl ClockSeeder{"ClockSeeder", 0x8034, {
    DIUInt64Attr("nt64"),
    DIUInt8Attr("interface_id"),
    DISerialNumberAttr("serial_number"),
}};

// The adjusted time precedes the raw one. Both are unsigned 64-bit fields, so swapping the two
// lines would still encode and decode without an error, but with each value under the other's
// name.
const ItemClassDecl ClockDT{"ClockDT", 0x8035, {
    DIUInt8Attr("interface_id"),
    DIUInt64Attr("dt64_adjusted"),
    DIUInt64Attr("dt64_raw"),
    DISignalStrengthAttr("signal_strength"),
}};

// A single intercept replaces the dt64 and nt64 pair of NetworkLockV2, while the last three fields
// are the same. The payload shrinks from 22 to 14 bytes and adjustment moves from offset 16 to 8.
const ItemClassDecl NetworkLockV3{"NetworkLockV3", 0x803B, {
    DIUInt64Attr("intercept"),
    DIFloatAttr("adjustment"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("nt_quality"),
}};

// The two error counts are doubles, but the locked and locking counts are 16-bit integers that end
// at 65535. The sixteen fields take 104 bytes, and SyncStatsV3, V4 and V5 all begin with this same
// run, so an edit here has three counterparts.
const ItemClassDecl SyncStatsV2{"SyncStatsV2", 0x8046, {
    DIUInt64Attr("tx_dt64"),
    DIDoubleAttr("tx_avg_error"),
    DIDoubleAttr("tx_std_dev_error"),
    DIDoubleAttr("tx_error_count"),
    DIDoubleAttr("rx_avg_error"),
    DIDoubleAttr("rx_std_dev_error"),
    DIDoubleAttr("rx_error_count"),
    DIUInt64Attr("tx_intercept_nt"),
    DIUInt64Attr("tx_intercept_dt"),
    DIUInt64Attr("rx_intercept_nt"),
    DIUInt64Attr("rx_intercept_dt"),
    DIDoubleAttr("clock_adjustment"),
    DIUInt16Attr("tx_locked_count"),
    DIUInt16Attr("tx_locking_count"),
    DIUInt16Attr("rx_locked_count"),
    DIUInt16Attr("rx_locking_count"),
}};

// Six 64-bit counters follow the SyncStatsV2 fields, three for tx and then three for rx. They
// start at offset 104 and bring the payload to 152 bytes.
const ItemClassDecl SyncStatsV3{"SyncStatsV3", 0x8053, {
    DIUInt64Attr("tx_dt64"),
    DIDoubleAttr("tx_avg_error"),
    DIDoubleAttr("tx_std_dev_error"),
    DIDoubleAttr("tx_error_count"),
    DIDoubleAttr("rx_avg_error"),
    DIDoubleAttr("rx_std_dev_error"),
    DIDoubleAttr("rx_error_count"),
    DIUInt64Attr("tx_intercept_nt"),
    DIUInt64Attr("tx_intercept_dt"),
    DIUInt64Attr("rx_intercept_nt"),
    DIUInt64Attr("rx_intercept_dt"),
    DIDoubleAttr("clock_adjustment"),
    DIUInt16Attr("tx_locked_count"),
    DIUInt16Attr("tx_locking_count"),
    DIUInt16Attr("rx_locked_count"),
    DIUInt16Attr("rx_locking_count"),
    DIUInt64Attr("tx_rogue_node_fail_count"),
    DIUInt64Attr("tx_twr_threshold_fail_count"),
    DIUInt64Attr("tx_invalid_range_count"),
    DIUInt64Attr("rx_rogue_node_fail_count"),
    DIUInt64Attr("rx_twr_threshold_fail_count"),
    DIUInt64Attr("rx_invalid_range_count"),
}};

// The variable-length field stands last, so network_time keeps offset 0 whatever the size of the
// packet.
const ItemClassDecl WiredNtLockAnnounceV1{"WiredNtLockAnnounceV1", 0x806A, {
    DIUInt64Attr("network_time"),
    DIVariableLengthBytesAttr("announce_packet"),
}};

// The time and its one-byte quality add up to 9 bytes.
const ItemClassDecl ClockPacket{"ClockPacket", 0x80AD, {
    DIUInt64Attr("network_time"),
    DIUInt8Attr("nt_quality"),
}};

// transmit_success is a plain byte and not a DIBoolAttr, so the layout can carry values other than
// 0 and 1.
const ItemClassDecl NTCCommandAcknowledge{"NTCCommandAcknowledge", 0x80B0, {
    DIUInt64Attr("command_tx_nt"),
    DIUInt64Attr("network_time_received"),
    DIUInt8Attr("transmit_success"),
}};

// The two ends of the link come first, each as a serial number with its interface, tx before rx.
// The link counts are 16 bits wide, against 64 bits for the failure counters of SyncStatsV3 and
// later. The two line_of_sight fields are single precision, while the error figures before them
// are doubles.
const ItemClassDecl SyncStatsPair{"SyncStatsPair", 0x80CB, {
    DISerialNumberAttr("tx_serial_number"),
    DIUInt8Attr("tx_interface_id"),
    DISerialNumberAttr("rx_serial_number"),
    DIUInt8Attr("rx_interface_id"),
    DIUInt16Attr("link_good_count"),
    DIUInt16Attr("link_invalid_range_count"),
    DIUInt16Attr("link_twr_failure_count"),
    DIUInt16Attr("link_rogue_node_count"),
    DIUInt16Attr("link_not_los_db_count"),
    DIDoubleAttr("surveyed_uwb_air_time"),
    DIDoubleAttr("error_average"),
    DIDoubleAttr("error_std_dev"),
    DIUInt16Attr("data_count"),
    DIFloatAttr("line_of_sight_first_path"),
    DIFloatAttr("line_of_sight_total_path"),
}};

// The two weight ramps are inserted before the failure counters, not appended. The counters
// therefore start at offset 120 instead of 104, and reading this payload as SyncStatsV3 would take
// the bits of tx_weight_ramp for tx_rogue_node_fail_count. The total is 168 bytes.
const ItemClassDecl SyncStatsV4{"SyncStatsV4", 0x80CC, {
    DIUInt64Attr("tx_dt64"),
    DIDoubleAttr("tx_avg_error"),
    DIDoubleAttr("tx_std_dev_error"),
    DIDoubleAttr("tx_error_count"),
    DIDoubleAttr("rx_avg_error"),
    DIDoubleAttr("rx_std_dev_error"),
    DIDoubleAttr("rx_error_count"),
    DIUInt64Attr("tx_intercept_nt"),
    DIUInt64Attr("tx_intercept_dt"),
    DIUInt64Attr("rx_intercept_nt"),
    DIUInt64Attr("rx_intercept_dt"),
    DIDoubleAttr("clock_adjustment"),
    DIUInt16Attr("tx_locked_count"),
    DIUInt16Attr("tx_locking_count"),
    DIUInt16Attr("rx_locked_count"),
    DIUInt16Attr("rx_locking_count"),
    DIDoubleAttr("tx_weight_ramp"),
    DIDoubleAttr("rx_weight_ramp"),
    DIUInt64Attr("tx_rogue_node_fail_count"),
    DIUInt64Attr("tx_twr_threshold_fail_count"),
    DIUInt64Attr("tx_invalid_range_count"),
    DIUInt64Attr("rx_rogue_node_fail_count"),
    DIUInt64Attr("rx_twr_threshold_fail_count"),
    DIUInt64Attr("rx_invalid_range_count"),
}};

// The first 168 bytes are laid out as in SyncStatsV4; four drift failure counters follow and bring
// the payload to 200 bytes. New fields go at the end if that shared prefix is to hold.
const ItemClassDecl SyncStatsV5{"SyncStatsV5", 0x80D2, {
    DIUInt64Attr("tx_dt64"),
    DIDoubleAttr("tx_avg_error"),
    DIDoubleAttr("tx_std_dev_error"),
    DIDoubleAttr("tx_error_count"),
    DIDoubleAttr("rx_avg_error"),
    DIDoubleAttr("rx_std_dev_error"),
    DIDoubleAttr("rx_error_count"),
    DIUInt64Attr("tx_intercept_nt"),
    DIUInt64Attr("tx_intercept_dt"),
    DIUInt64Attr("rx_intercept_nt"),
    DIUInt64Attr("rx_intercept_dt"),
    DIDoubleAttr("clock_adjustment"),
    DIUInt16Attr("tx_locked_count"),
    DIUInt16Attr("tx_locking_count"),
    DIUInt16Attr("rx_locked_count"),
    DIUInt16Attr("rx_locking_count"),
    DIDoubleAttr("tx_weight_ramp"),
    DIDoubleAttr("rx_weight_ramp"),
    DIUInt64Attr("tx_rogue_node_fail_count"),
    DIUInt64Attr("tx_twr_threshold_fail_count"),
    DIUInt64Attr("tx_invalid_range_count"),
    DIUInt64Attr("rx_rogue_node_fail_count"),
    DIUInt64Attr("rx_twr_threshold_fail_count"),
    DIUInt64Attr("rx_invalid_range_count"),
    DIUInt64Attr("tx_positive_drift_failure_count"),
    DIUInt64Attr("tx_negative_drift_failure_count"),
    DIUInt64Attr("rx_positive_drift_failure_count"),
    DIUInt64Attr("rx_negative_drift_failure_count"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
