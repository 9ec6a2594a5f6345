// Tick, timed reception and ping items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl TickV1{"TickV1", 0x8000, {
    DIUInt8Attr("sequence"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("source_id"),
    DIUInt32Attr("gnt"),
    DIUInt8Attr("gnt_quality"),
    DIUInt32Attr("announce_offset"),
    DIUInt8Attr("announce_prob"),
    DIUInt8Attr("cmd_countdown"),
    DIUInt8Attr("cmd_count"),
    DIUInt32Attr("sync_period"),
    DIUInt64Attr("tx_timestamp"),
}};

// The fields before signal_strength add up to 1 + 4 + 2 + 1 + 8 + 8 = 24 bytes, counting four for
// the serial number, so signal_strength starts at byte 24.
const ItemClassDecl TimedRxV1{"TimedRxV1", 0x8001, {
    DIUInt8Attr("sequence"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("source_id"),
    DIUInt8Attr("rx_packet_type"),
    DIUInt64Attr("tx_timestamp"),
    DIUInt64Attr("rx_timestamp"),
    DISignalStrengthAttr("signal_strength"),
}};

// No declared field holds the length of payload, which stands last so that the offsets of the
// fields before it do not depend on it.
const ItemClassDecl PingV1{"PingV1", 0x8002, {
    DIUInt8Attr("sequence"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("source_id"),
    DIUInt8Attr("flags"),
    DIUInt64Attr("rx_timestamp"),
    DISignalStrengthAttr("signal_strength"),
    DIVariableLengthBytesAttr("payload"),
}};

// Carries no sequence or source_id, unlike PingV1; signal_strength starts at byte 12, after the
// serial number and the timestamp.
const ItemClassDecl DiscoveryV1{"DiscoveryV1", 0x8003, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("rx_timestamp"),
    DISignalStrengthAttr("signal_strength"),
}};

const ItemClassDecl SSPV1{"SSPV1", 0x8004, {
    DIUInt8Attr("response_type"),
}};

// Fixed at 2 + 2 + 4 = 8 bytes. Both addresses are 16 bits wide, so swapping them would still
// decode but reverse source and destination.
const ItemClassDecl SmoothingFactorV1{"SmoothingFactorV1", 0x8005, {
    DIUInt16Attr("src_address"),
    DIUInt16Attr("dest_address"),
    DIUInt32Attr("smoothing_factor"),
}};

// Not an extension of TimedRxV1: the four 64-bit times come first, the serial number moves to byte
// 32 and signal_strength to byte 36, and sequence and source_id are gone.
const ItemClassDecl TimedRxV2{"TimedRxV2", 0x8010, {
    DIUInt64Attr("tx_dt40"),
    DIUInt64Attr("tx_nt64"),
    DIUInt64Attr("rx_dt40"),
    DIUInt64Attr("rx_nt64"),
    DISerialNumberAttr("source_serial_number"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("tx_nt_quality"),
    DIUInt8Attr("rx_nt_quality"),
    DIUInt8Attr("rx_packet_type"),
}};

// Differs from TimedRxV2 in one field, the condensed signal strength at byte 36. The offsets of
// the three bytes after it depend on that field's width.
const ItemClassDecl TimedRxV3{"TimedRxV3", 0x8011, {
    DIUInt64Attr("tx_dt40"),
    DIUInt64Attr("tx_nt64"),
    DIUInt64Attr("rx_dt40"),
    DIUInt64Attr("rx_nt64"),
    DISerialNumberAttr("source_serial_number"),
    DICondensedSignalStrengthAttr("condensed_signal_strength"),
    DIUInt8Attr("tx_nt_quality"),
    DIUInt8Attr("rx_nt_quality"),
    DIUInt8Attr("rx_packet_type"),
}};

// sequence is 16 bits here and 8 in PingV1, and it follows the serial number. signal_strength
// starts at byte 4 + 2 + 1 + 1 + 8 + 8 = 24.
const ItemClassDecl PingV2{"PingV2", 0x8013, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("sequence"),
    DIUInt8Attr("beacon_type"),
    DIUInt8Attr("nt_quality"),
    DIUInt64Attr("dt40"),
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIVariableLengthBytesAttr("payload"),
}};

// Same offsets as PingV2 up to byte 24, where the condensed signal strength stands; the byte at
// offset 6 is named packet_type instead of beacon_type.
const ItemClassDecl PingV3{"PingV3", 0x8014, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("sequence"),
    DIUInt8Attr("packet_type"),
    DIUInt8Attr("nt_quality"),
    DIUInt64Attr("dt40"),
    DIUInt64Attr("nt64"),
    DICondensedSignalStrengthAttr("condensed_signal_strength"),
    DIVariableLengthBytesAttr("payload"),
}};

// Drops the sequence and source fields of TickV1, leaving 8 + 8 + 1 = 17 bytes.
const ItemClassDecl TickV2{"TickV2", 0x8015, {
    DIUInt64Attr("nt64"),
    DIUInt64Attr("dt40"),
    DIUInt8Attr("nt_quality"),
}};

// Goes back to the signal strength type of TimedRxV2, not the condensed one of TimedRxV3.
// source_interface_id sits at byte 36, so signal_strength moves to byte 37.
const ItemClassDecl TimedRxV4{"TimedRxV4", 0x8025, {
    DIUInt64Attr("tx_dt40"),
    DIUInt64Attr("tx_nt64"),
    DIUInt64Attr("rx_dt40"),
    DIUInt64Attr("rx_nt64"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("source_interface_id"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("tx_nt_quality"),
    DIUInt8Attr("rx_nt_quality"),
    DIUInt8Attr("rx_packet_type"),
}};

// Follows PingV2, not PingV3, and places interface_id between signal_strength and payload. After
// payload, its offset would depend on the payload's length.
const ItemClassDecl PingV4{"PingV4", 0x8026, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt16Attr("sequence"),
    DIUInt8Attr("beacon_type"),
    DIUInt8Attr("nt_quality"),
    DIUInt64Attr("dt40"),
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("interface_id"),
    DIVariableLengthBytesAttr("payload"),
}};

// interface_id is appended, so the first 17 bytes read as in TickV2 and the whole is 18.
const ItemClassDecl TickV3{"TickV3", 0x802A, {
    DIUInt64Attr("nt64"),
    DIUInt64Attr("dt40"),
    DIUInt8Attr("nt_quality"),
    DIUInt8Attr("interface_id"),
}};

// 2 + 3 x 8 + 4 + 3 = 33 bytes. The first 64-bit field starts at byte 2, so a plain C++ struct
// laid over the payload would not line up because of padding.
const ItemClassDecl EthernetTimedRx{"EthernetTimedRx", 0x8043, {
    DIUInt16Attr("sequence"),
    DIUInt64Attr("rx_dt64"),
    DIUInt64Attr("rx_nt64"),
    DIUInt64Attr("rx_pt64"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("tx_nt_quality"),
    DIUInt8Attr("rx_nt_quality"),
}};

// Has the same field widths as TickV2, 17 bytes in all, so the type code and not the size has to
// tell the two apart.
const ItemClassDecl EthernetTick{"EthernetTick", 0x8044, {
    DIUInt64Attr("tx_nt64"),
    DIUInt64Attr("tx_pt64"),
    DIUInt8Attr("nt_quality"),
}};

// Fixed at 4 + 8 + 4 + 4 + 3 x 2 = 26 bytes.
const ItemClassDecl PingTimingDebugV1{"PingTimingDebugV1", 0x8069, {
    DISerialNumberAttr("serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt32Attr("timeout"),
    DIUInt32Attr("slowest_ping_time"),
    DIUInt16Attr("sequence"),
    DIUInt16Attr("early_count"),
    DIUInt16Attr("late_count"),
}};

// sync_offset stands between the two timestamps, so rx_timestamp starts at byte 1 + 4 + 8 + 4 = 17
// and signal_strength at byte 26. num_commands is a bare count: no list of commands follows it in
// this item.
const ItemClassDecl RepeatedSyncRx{"RepeatedSyncRx", 0x8090, {
    DIUInt8Attr("sequence"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("tx_timestamp"),
    DIUInt32Attr("sync_offset"),
    DIUInt64Attr("rx_timestamp"),
    DIUInt8Attr("num_commands"),
    DISignalStrengthAttr("signal_strength"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
