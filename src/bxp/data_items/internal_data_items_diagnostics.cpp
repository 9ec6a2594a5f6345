// Device diagnostics, traffic, zone and simulation items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl ConfigurationDumpV1{"ConfigurationDumpV1", 0x8006, {
    DIVariableLengthBytesAttr("binary_config_data"),
}};

// A 32-bit server_ip has room for an IPv4 address but not for an IPv6 one. DebugTraffic has the
// same two fields, so only the type code separates the two items.
const ItemClassDecl NetworkTraffic{"NetworkTraffic", 0x801B, {
    DIUInt32Attr("server_ip"),
    DIUInt16Attr("server_port"),
}};

// The three fixed fields take 9 bytes, and abort_info follows them with whatever length it has.
const ItemClassDecl ProcessorStats{"ProcessorStats", 0x8048, {
    DIUInt32Attr("processor_uptime"),
    DIUInt32Attr("memory_available"),
    DIUInt8Attr("reset_type"),
    DIVariableLengthBytesAttr("abort_info"),
}};

// The fields mirror NetworkTraffic but are declared separately, so a change to one class leaves
// the other as it was.
const ItemClassDecl DebugTraffic{"DebugTraffic", 0x8051, {
    DIUInt32Attr("server_ip"),
    DIUInt16Attr("server_port"),
}};

// The only class without a description text.
const ItemClassDecl UWBSnifferPacket{"UWBSnifferPacket", 0x8052, {
    DIVariableLengthBytesAttr("data"),
}};

// Counter widths vary from field to field, so a wrong kind on one line shifts all the fields after
// it. The byte totals have 64 bits, most frame counts 32, many error counts 16, and the last three
// checksum counts only 8, which end at 255. max_frame and the tx counters fill the first 72 bytes,
// rx_total starts at offset 72, and the whole payload is 145 bytes.
const ItemClassDecl EthernetStats{"EthernetStats", 0x8095, {
    DIUInt16Attr("max_frame"),
    DIUInt32Attr("tx_total"),
    DIUInt32Attr("tx_broadcast"),
    DIUInt32Attr("tx_multicast"),
    DIUInt64Attr("tx_bytes"),
    DIUInt16Attr("tx_pause"),
    DIUInt32Attr("tx_exactly_64"),
    DIUInt32Attr("tx_range_65_127"),
    DIUInt32Attr("tx_range_128_255"),
    DIUInt32Attr("tx_range_256_511"),
    DIUInt32Attr("tx_range_511_1023"),
    DIUInt32Attr("tx_range_1024_1518"),
    DIUInt32Attr("tx_over_1518"),
    DIUInt16Attr("tx_underrun"),
    DIUInt32Attr("tx_single_collision"),
    DIUInt32Attr("tx_multiple_collision"),
    DIUInt16Attr("tx_excessive_collision"),
    DIUInt16Attr("tx_late_collision"),
    DIUInt32Attr("tx_deferred"),
    DIUInt16Attr("tx_carrier_error"),
    DIUInt32Attr("rx_total"),
    DIUInt32Attr("rx_broadcast"),
    DIUInt32Attr("rx_multicast"),
    DIUInt64Attr("rx_bytes"),
    DIUInt16Attr("rx_pause"),
    DIUInt32Attr("rx_exactly_64"),
    DIUInt32Attr("rx_range_65_127"),
    DIUInt32Attr("rx_range_128_255"),
    DIUInt32Attr("rx_range_256_511"),
    DIUInt32Attr("rx_range_511_1023"),
    DIUInt32Attr("rx_range_1024_1518"),
    DIUInt32Attr("rx_over_1518"),
    DIUInt16Attr("rx_undersized"),
    DIUInt16Attr("rx_oversized"),
    DIUInt16Attr("rx_jabber"),
    DIUInt16Attr("rx_checksum_error"),
    DIUInt16Attr("rx_length_error"),
    DIUInt16Attr("rx_symbol_error"),
    DIUInt16Attr("rx_alignment_error"),
    DIUInt32Attr("rx_resource_error"),
    DIUInt16Attr("rx_overrun"),
    DIUInt8Attr("rx_ip_checksum_error"),
    DIUInt8Attr("rx_tcp_checksum_error"),
    DIUInt8Attr("rx_udp_checksum_error"),
}};

// Currents, downstream_impedance and die_temp are signed, while the voltages are unsigned, so only
// the former can be negative. The date and time begin at offset 97 in the order month, day, year,
// hours, minutes, seconds. The year is a single byte and cannot hold a four-digit year, whereas
// milliseconds takes 4 bytes. The payload is 107 bytes in all.
const ItemClassDecl PoeDebug{"PoeDebug", 0x809A, {
    DIUInt8Attr("comms_status"),
    DIUInt8Attr("upstream_port"),
    DIUInt8Attr("downstream_port"),
    DIUInt8Attr("reclass_events"),
    DIUInt8Attr("downstream_class"),
    DIInt32Attr("mps_current"),
    DIUInt32Attr("veth"),
    DIInt32Attr("adjusted_current_draw"),
    DIUInt8Attr("legacy_polarity"),
    DIUInt8Attr("reclassed"),
    DIUInt32Attr("p1_pair_voltage_12"),
    DIUInt32Attr("p1_pair_voltage_36"),
    DIUInt32Attr("p1_pair_voltage_45"),
    DIUInt32Attr("p1_pair_voltage_78"),
    DIUInt32Attr("p2_pair_voltage_12"),
    DIUInt32Attr("p2_pair_voltage_36"),
    DIUInt32Attr("p2_pair_voltage_45"),
    DIUInt32Attr("p2_pair_voltage_78"),
    DIUInt8Attr("mps_on"),
    DIInt32Attr("gnd_current"),
    DIInt32Attr("iref_current"),
    DIInt32Attr("p1_current"),
    DIInt32Attr("p2_current"),
    DIUInt8Attr("upstream_type"),
    DIUInt8Attr("mps_signature"),
    DIInt32Attr("downstream_impedance"),
    DIUInt8Attr("detect_failure_cause"),
    DIUInt32Attr("class_fail_pair_voltage_12"),
    DIUInt32Attr("class_fail_pair_voltage_36"),
    DIUInt32Attr("class_fail_pair_voltage_45"),
    DIUInt32Attr("class_fail_pair_voltage_78"),
    DIInt32Attr("die_temp"),
    DIUInt16Attr("long_class_period"),
    DIUInt8Attr("month"),
    DIUInt8Attr("day"),
    DIUInt8Attr("year"),
    DIUInt8Attr("hours"),
    DIUInt8Attr("minutes"),
    DIUInt8Attr("seconds"),
    DIUInt32Attr("milliseconds"),
}};

// Two 64-bit times and three signed 32-bit values come to 28 bytes, so uwb_packet starts at offset
// 28. Being of variable length, it stands last and leaves the other offsets constant.
const ItemClassDecl SimulatedUWBTransmission{"SimulatedUWBTransmission", 0x80C5, {
    DIUInt64Attr("tx_dt"),
    DIUInt64Attr("tx_nt"),
    DIInt32Attr("x"),
    DIInt32Attr("y"),
    DIInt32Attr("z"),
    DIVariableLengthBytesAttr("uwb_packet"),
}};

// The serial number and network_time open this item just as they open SimulatedRepeatRate; the two
// differ in the last field.
const ItemClassDecl SimulatedReset{"SimulatedReset", 0x80C7, {
    DISerialNumberAttr("serial_number"),
    DIUInt64Attr("network_time"),
    DIBoolAttr("reset_status"),
}};

// period is an unsigned 32-bit number, so it can be zero but not negative.
const ItemClassDecl SimulatedRepeatRate{"SimulatedRepeatRate", 0x80CD, {
    DISerialNumberAttr("serial_number"),
    DIUInt64Attr("network_time"),
    DIUInt32Attr("period"),
}};

// zone_name has a fixed length of 32, so its field is the same size for short and long names. That
// puts breach_status at offset 40, number_of_tags at 41 and the serial numbers at 43.
// number_of_tags is a field of its own beside the list, so code that builds the item has to supply
// both.
const ItemClassDecl ZoneBreachDataV2{"ZoneBreachDataV2", 0x80CE, {
    DIUInt64Attr("network_time"),
    DIFixedLengthStrAttr("zone_name", 32),
    DIUInt8Attr("breach_status"),
    DIUInt16Attr("number_of_tags"),
    DISerialNumberListAttr("serial_numbers"),
}};

// The three 64-bit counters start at offset 3, after three single bytes, and one record takes 30
// bytes. The last constructor argument is the hook slot through which hand-written behaviour joins
// the declared layout. The definition stays above EthernetStatus, whose list field refers to it
// during initialisation.
const RecordClassDecl EthernetPortStatus{"EthernetPortStatus", {
    DIUInt8Attr("port_number"),
    DIUInt8Attr("status_flags"),
    DIUInt8Attr("port_operation_mode"),
    DIUInt64Attr("port_rx_good_count"),
    DIUInt64Attr("port_rx_error_count"),
    DIUInt64Attr("port_tx_count"),
    DIUInt8Attr("reverse_polarity_indication"),
    DIUInt16Attr("link_state_change_count"),
}, hooks::EthernetPortStatus};

// The voltage and the timeout flag occur once per item, and the per-port figures repeat in the
// list. Four ports add 120 bytes of records.
const ItemClassDecl EthernetStatus{"EthernetStatus", 0x80DF, {
    DIUInt32Attr("node_voltage"),
    DIBoolAttr("downstream_timeout"),
    DIListAttr("port_status", EthernetPortStatus),
}};
// clang-format on

}  // namespace trel::bxp::data_items
