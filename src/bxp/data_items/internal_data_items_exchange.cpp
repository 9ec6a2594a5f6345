// Ranging exchange items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl CamrDiscovery{"CamrDiscovery", 0x8074, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DISerialNumberAttr("server_instance"),
    DIUInt16Attr("command_window_offset"),
    DIUInt16Attr("period"),
}};

// CamrStampRx has these same fields in the same order, and RamrNotificationRx and RamrRiderRx
// differ only in calling the serial number `tag_serial_number`. The payload alone cannot tell them
// apart; the type code must.
const ItemClassDecl AnchorAnnounceRx{"AnchorAnnounceRx", 0x8075, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("sequence_number"),
}};

// `info` sits before `sequence_number`, which puts the sequence number one byte later than in
// CamrStampRx.
const ItemClassDecl CamrStartRx{"CamrStartRx", 0x8076, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("info"),
    DIUInt8Attr("sequence_number"),
}};

const ItemClassDecl CamrStampRx{"CamrStampRx", 0x8077, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("sequence_number"),
}};

// A record has no type code and cannot travel alone; this one is the element of `stamps` in
// CamrEndRx and must be declared before it.
const RecordClassDecl AnchorStampRx{"AnchorStampRx", {
    DISerialNumberAttr("anchor_serial_number"),
    DIUInt32Attr("rx_dt32"),
    DIUInt8Attr("first_path"),
    DIUInt8Attr("total_path"),
}, hooks::AnchorStampRx};

// No field counts the stamps, so `stamps` has to stay last, where the end of the payload closes
// the list. `tx_dt32` is as wide as the `rx_dt32` of each stamp, but half as wide as `tx_dt64` in
// CamrStampTx.
const ItemClassDecl CamrEndRx{"CamrEndRx", 0x8078, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("sequence_number"),
    DIUInt32Attr("tx_dt32"),
    DIListAttr("stamps", AnchorStampRx),
}};

// A transmit item, so it has no `rx_stats`. Its time is 64 bits wide; allow for the width before
// comparing it with the 32-bit `tx_dt32` of CamrEndRx.
const ItemClassDecl CamrStampTx{"CamrStampTx", 0x8079, {
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("tx_dt64"),
}};

// Ten bytes, 1 + 1 + 8, laid out as in RamrSelfCalibrationTx. Unlike CamrStampTx it names no
// device, only an interface.
const ItemClassDecl AnchorAnnounceTx{"AnchorAnnounceTx", 0x807A, {
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("tx_dt64"),
}};

const ItemClassDecl TrickleBufferDataRx{"TrickleBufferDataRx", 0x807B, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("rx_nt64"),
    DIVariableLengthBytesAttr("payload"),
}};

// Keeps the five fields of CamrDiscovery at the same offsets and appends the rest, so code for the
// common part can serve both items.
const ItemClassDecl CamrDiscoveryV2{"CamrDiscoveryV2", 0x8082, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("source_serial_number"),
    DISerialNumberAttr("server_instance"),
    DIUInt16Attr("command_window_offset"),
    DIUInt16Attr("period"),
    DIUInt32Attr("firmware_ivsha1_ending"),
    DIUInt32Attr("device_info"),
    DIVariableLengthBytesAttr("optional_data"),
}};

// `rx_nt` is 64 bits wide like `rx_nt64` in MrStampRx and MrEndRx, although its name lacks the
// suffix. There is no `sequence_number` field here.
const ItemClassDecl MrStartRx{"MrStartRx", 0x8086, {
    DIRxStatsAttribute("rx_stats"),
    DIUInt64Attr("rx_nt"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("info"),
    DIVariableLengthBytesAttr("payload"),
}};

// Carries the send time twice, as `tx_dt64` and `tx_nt64`, and puts both ahead of the serial
// number, the reverse of CamrStampTx.
const ItemClassDecl MrStampTx{"MrStampTx", 0x8087, {
    DIUInt64Attr("tx_dt64"),
    DIUInt64Attr("tx_nt64"),
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("sequence_number"),
    DIUInt8Attr("info"),
}};

const ItemClassDecl MrStampRx{"MrStampRx", 0x8088, {
    DIRxStatsAttribute("rx_stats"),
    DIUInt64Attr("rx_nt64"),
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("info"),
}};

// AnchorStampRx with a `sequence_number` added at the end, so each record is one byte longer.
// Decoding a list with the wrong one of the two would drift by a further byte at every stamp.
const RecordClassDecl AnchorMrStampRx{"AnchorMrStampRx", {
    DISerialNumberAttr("anchor_serial_number"),
    DIUInt32Attr("rx_dt32"),
    DIUInt8Attr("first_path"),
    DIUInt8Attr("total_path"),
    DIUInt8Attr("sequence_number"),
}, hooks::AnchorMrStampRx};

// `tx_dt32` stands before the tag's serial number here and after it in CamrEndRx. The item has a
// sequence number of its own besides the one in each stamp; do not mix them up.
const ItemClassDecl MrEndRx{"MrEndRx", 0x8089, {
    DIRxStatsAttribute("rx_stats"),
    DIUInt64Attr("rx_nt64"),
    DIUInt32Attr("tx_dt32"),
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("sequence_number"),
    DIListAttr("stamps", AnchorMrStampRx),
}};

const ItemClassDecl RamrNotificationRx{"RamrNotificationRx", 0x80A2, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("sequence_number"),
}};

const ItemClassDecl RamrSelfCalibrationTx{"RamrSelfCalibrationTx", 0x80A3, {
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("tx_dt64"),
}};

// Names both the receiving and the sending interface, in that order, and carries no time and no
// `rx_stats`.
const ItemClassDecl RamrSelfCalibrationRx{"RamrSelfCalibrationRx", 0x80A4, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt8Attr("rx_interface_id"),
    DIUInt8Attr("tx_interface_id"),
    DIUInt8Attr("sequence_number"),
}};

// Version 1 with `channel` appended: 11 bytes instead of 10, with the shared fields at unchanged
// offsets.
const ItemClassDecl RamrSelfCalibrationTxV2{"RamrSelfCalibrationTxV2", 0x80B5, {
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("sequence_number"),
    DIUInt64Attr("tx_dt64"),
    DIUInt8Attr("channel"),
}};

const ItemClassDecl RamrRiderRx{"RamrRiderRx", 0x80B9, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("tag_serial_number"),
    DIUInt8Attr("sequence_number"),
}};

// `damr_type` is the only description of `packet` in the layout, whose bytes stay raw at this
// level. The item is tied to hooks of its own, so check those too when changing a field.
const ItemClassDecl DamrPacket{"DamrPacket", 0x80D3, {
    DIUInt8Attr("damr_type"),
    DIVariableLengthBytesAttr("packet"),
}, hooks::DamrPacket};
// clang-format on

}  // namespace trel::bxp::data_items
