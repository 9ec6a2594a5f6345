// Ranging and anchor residual items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl PositionStatsV1{"PositionStatsV1", 0x8007, {
    DIInt32Attr("x0"),
    DIInt32Attr("y0"),
    DIInt32Attr("z0"),
    DIUInt16Attr("iterations"),
}};

// A serial number takes four bytes, as MultiRangeRx shows (18 bytes less 14 for its other fields),
// so this payload is 4 + 8 + 4 + 4 = 20 bytes. Field order is wire order: moving a line moves the
// offsets behind it.
const ItemClassDecl AnchorResiduals{"AnchorResiduals", 0x8008, {
    DISerialNumberAttr("serial_number"),
    DIUInt64Attr("rx_timestamp"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
}};

// interface_id goes in after the serial number, not at the end, so rx_timestamp starts at byte 5
// instead of 4 and the payload is 21 bytes. A reader of the 0x8008 layout cannot take these
// payloads.
const ItemClassDecl AnchorResidualsV2{"AnchorResidualsV2", 0x8031, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_id"),
    DIUInt64Attr("rx_timestamp"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
}};

// The first 21 bytes match AnchorResidualsV2; three 16-bit fields follow, giving 27 bytes. The
// path values are signed here but unsigned single bytes in MultiRangeRx.
const ItemClassDecl AnchorResidualsV3{"AnchorResidualsV3", 0x8055, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_id"),
    DIUInt64Attr("rx_timestamp"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
    DIUInt16Attr("sequence"),
    DIInt16Attr("first_path"),
    DIInt16Attr("total_path"),
}};

// An element record has no type code because it travels inside mr_rx_list. Its size, 4 + 1 + 1 + 8
// + 2 + 1 + 1 = 18, is the stride of both lists below, so a field added or resized here changes
// both of those items.
const RecordClassDecl MultiRangeRx{"MultiRangeRx", {
    DISerialNumberAttr("rx_serial_number"),
    DIUInt8Attr("rx_interface_identifier"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("dt_rx"),
    DIUInt16Attr("quality"),
    DIUInt8Attr("first_path"),
    DIUInt8Attr("total_path"),
}, hooks::MultiRangeRx};

// Counted list: its own codec gives `mr_rx_list` count x 18 bytes.
const ItemClassDecl MrTransmissionV1{"MrTransmissionV1", 0x8060, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_identifier"),
    DIUInt16Attr("antenna_delay"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("dt_tx"),
    DIUInt8Attr("number_of_mr_packets"),
    DIListAttr("mr_rx_list", MultiRangeRx),
    DIVariableLengthStrAttr("payload"),
}, hooks::MrTransmissionV1};

// Counted list: its own codec gives `mr_rx_list` count x 18 bytes.
const ItemClassDecl MrReceptionV1{"MrReceptionV1", 0x8061, {
    DISignalStrengthAttr("signal_strength"),
    DIUInt64Attr("rx_nt"),
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("interface_identifier"),
    DIUInt16Attr("antenna_delay"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("dt_tx"),
    DIUInt8Attr("number_of_mr_packets"),
    DIListAttr("mr_rx_list", MultiRangeRx),
    DIVariableLengthStrAttr("payload"),
}, hooks::MrReceptionV1};

// Puts a serial number before the PositionStatsV1 fields, so x0 moves from byte 0 to byte 4 and
// the payload grows from 14 to 18 bytes.
const ItemClassDecl PositionStatsV2{"PositionStatsV2", 0x8066, {
    DISerialNumberAttr("serial_number"),
    DIInt32Attr("x0"),
    DIInt32Attr("y0"),
    DIInt32Attr("z0"),
    DIUInt16Attr("iterations"),
}};

// Two serial numbers lead, tag before anchor. Both have the same width, so swapping them would
// still decode but name the wrong devices. The rest is laid out as in AnchorResidualsV3 after its
// serial number, giving 31 bytes.
const ItemClassDecl AnchorResidualsV4{"AnchorResidualsV4", 0x8067, {
    DISerialNumberAttr("tag_serial_number"),
    DISerialNumberAttr("anchor_serial_number"),
    DIUInt8Attr("anchor_interface_id"),
    DIUInt64Attr("rx_timestamp"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
    DIUInt16Attr("sequence"),
    DIInt16Attr("first_path"),
    DIInt16Attr("total_path"),
}};

// Declared after TransferTagOwnership although its code is lower.
const ItemClassDecl AnchorResidualsV5{"AnchorResidualsV5", 0x806B, {
    DISerialNumberAttr("tag_serial_number"),
    DISerialNumberAttr("anchor_serial_number"),
    DIUInt8Attr("anchor_interface_id"),
    DIUInt8Attr("status"),
    DIUInt64Attr("rx_timestamp"),
    DIInt32Attr("twr_distance"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
    DIUInt16Attr("sequence"),
    DIInt16Attr("first_path"),
    DIInt16Attr("total_path"),
}};

// Matches AnchorResidualsV5 up to sequence and ends there, so it is 32 bytes instead of 36: a
// higher version number does not mean a superset. Code that reads first_path or total_path must
// not expect them here.
const ItemClassDecl AnchorResidualsV6{"AnchorResidualsV6", 0x808A, {
    DISerialNumberAttr("tag_serial_number"),
    DISerialNumberAttr("anchor_serial_number"),
    DIUInt8Attr("anchor_interface_id"),
    DIUInt8Attr("status"),
    DIUInt64Attr("rx_timestamp"),
    DIInt32Attr("twr_distance"),
    DIUInt32Attr("weight"),
    DIInt32Attr("adjustment_magnitude"),
    DIUInt16Attr("sequence"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
