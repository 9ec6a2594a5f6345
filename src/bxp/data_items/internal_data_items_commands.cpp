// Device command, property and configuration items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl ExecuteDeviceCommandV1{"ExecuteDeviceCommandV1", 0x8012, {
    DIUInt32Attr("destination_group"),
    DIUInt16Attr("command_type_length"),
    DIVariableLengthBytesAttr("command_data"),
}};

// A record has no type code, since it travels only inside an item's list. Objects in one source
// file are initialised in the order of their definitions, so this one has to stay above
// PowerReport, whose list field takes it.
const RecordClassDecl PortInformation{"PortInformation", {
    DIUInt16Attr("voltage"),
    DIUInt16Attr("current"),
}, hooks::PortInformation};

// Each mask has eight bits. The list starts after them, and every port adds 4 bytes of voltage and
// current, so three ports add 12.
const ItemClassDecl PowerReport{"PowerReport", 0x8016, {
    DIUInt8Attr("port_mask"),
    DIUInt8Attr("output_enable_mask"),
    DIListAttr("port_information", PortInformation),
}};

// Each setting is one byte, so 255 is the largest value that fits.
const ItemClassDecl UserDataConfiguration{"UserDataConfiguration", 0x8022, {
    DIUInt8Attr("size"),
    DIUInt8Attr("headroom"),
    DIUInt8Attr("frequency"),
}};

// Its own codec writes the commands in their long form, back to back.
const ItemClassDecl ExecuteDeviceCommandV2{"ExecuteDeviceCommandV2", 0x8029, {
    DIListAttr("commands", UWBNetworkCommandItem::base_class()),
}, hooks::ExecuteDeviceCommandV2};

// The serial number comes before the free-length data, which keeps its position fixed.
const ItemClassDecl SendDeviceCommand{"SendDeviceCommand", 0x8030, {
    DISerialNumberAttr("serial_number"),
    DIVariableLengthBytesAttr("debug_data"),
}};

// The field `type` is a payload byte; the frame keeps the class's code.
const ItemClassDecl BridgeCommand{"BridgeCommand", 0x803C, {
    DIUInt8Attr("type"),
    DIUInt16Attr("size"),
    DIVariableLengthBytesAttr("data"),
}};

// Three 16-bit fields make 6 bytes, and none of them can exceed 65535.
const ItemClassDecl BXPBandwidthTestCommand{"BXPBandwidthTestCommand", 0x803E, {
    DIUInt16Attr("packet_length"),
    DIUInt16Attr("packet_interval"),
    DIUInt16Attr("test_duration"),
}};

// A 16-bit sequence can number 65536 packets before values repeat.
const ItemClassDecl BXPBandwidthTestPacket{"BXPBandwidthTestPacket", 0x803F, {
    DIUInt16Attr("sequence"),
    DIVariableLengthBytesAttr("data"),
}};

const ItemClassDecl RFAgilityRead{"RFAgilityRead", 0x8058, {
    DISerialNumberAttr("serial_number"),
}};

// One-byte and two-byte fields are mixed: preamble_length starts at the odd offset 3, and
// phr_power at 9. One record takes 15 bytes.
const RecordClassDecl BucketSettings{"BucketSettings", {
    DIUInt8Attr("channel"),
    DIUInt8Attr("prf"),
    DIUInt8Attr("preamble_code"),
    DIUInt16Attr("preamble_length"),
    DIUInt16Attr("bit_rate"),
    DIUInt16Attr("power_mode"),
    DIUInt8Attr("phr_power"),
    DIUInt8Attr("data_power"),
    DIUInt8Attr("on_time"),
    DIUInt8Attr("initial_off_time"),
    DIUInt8Attr("backoff"),
    DIUInt8Attr("max_off_time"),
}, hooks::BucketSettings};

// The serial field is named as a mask here, unlike in RFAgilityRead, though its kind is the same.
// Two buckets add 30 bytes of records.
const ItemClassDecl RFAgilityWrite{"RFAgilityWrite", 0x8059, {
    DISerialNumberAttr("serial_number_mask"),
    DIListAttr("bucket_settings", BucketSettings),
}};

// The field `type` is a payload field; the frame keeps the class's code.
const ItemClassDecl CacheRequest{"CacheRequest", 0x805A, {
    DIUInt32Attr("transaction_id"),
    DIUInt16Attr("type"),
}};

// transaction_id has the same width and position as in CacheRequest, which lets a result be
// matched to its request.
const ItemClassDecl CacheReadResult{"CacheReadResult", 0x805C, {
    DIUInt32Attr("transaction_id"),
    DIVariableLengthStrAttr("error_string"),
}};

// enable is a number here, while RedundantPowerCommand and RstpConfigCommand declare theirs as
// DIBoolAttr.
const ItemClassDecl NavigationModeDataBackhaulCommand{"NavigationModeDataBackhaulCommand", 0x805D, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("enable"),
}};

const ItemClassDecl RedundantPowerCommand{"RedundantPowerCommand", 0x8063, {
    DIBoolAttr("enable"),
}};

// The layout has no optional fields, so max_age and forward_delay are present even when enable is
// false.
const ItemClassDecl RstpConfigCommand{"RstpConfigCommand", 0x8064, {
    DIBoolAttr("enable"),
    DIUInt16Attr("max_age"),
    DIUInt16Attr("forward_delay"),
}};

// Two 16-bit fields precede the data, which starts at offset 4.
const ItemClassDecl PersistentPropertyTypes{"PersistentPropertyTypes", 0x807C, {
    DIUInt16Attr("offset"),
    DIUInt16Attr("total_types"),
    DIVariableLengthBytesAttr("data"),
}};

// With prop_id in front, offset sits at byte 2 rather than at byte 0 as in
// PersistentPropertyTypes, and the payload starts at byte 6.
const ItemClassDecl PersistentPropertyData{"PersistentPropertyData", 0x807D, {
    DIUInt16Attr("prop_id"),
    DIUInt16Attr("offset"),
    DIUInt16Attr("total_size"),
    DIVariableLengthBytesAttr("payload"),
}};

// The config byte stands between the serial number and property_id;
// GetProtectedPersistentPropertyValue has no such byte, so property_id sits one byte earlier
// there.
const ItemClassDecl SetProtectedPersistentProperty{"SetProtectedPersistentProperty", 0x8091, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("config"),
    DIUInt16Attr("property_id"),
    DIVariableLengthBytesAttr("property_value"),
}};

const ItemClassDecl GetProtectedPersistentPropertyValue{
    "GetProtectedPersistentPropertyValue", 0x8092, {
    DISerialNumberAttr("serial_number"),
    DIUInt16Attr("property_id"),
}};

// Without a property_id, the request names only the device.
const ItemClassDecl GetProtectedPersistentPropertyList{
    "GetProtectedPersistentPropertyList", 0x8093, {
    DISerialNumberAttr("serial_number"),
}};

// The 64-bit time and four one-byte levels add up to 12 bytes.
const ItemClassDecl LEDReport{"LEDReport", 0x8099, {
    DIUInt64Attr("timestamp_ms"),
    DIUInt8Attr("red"),
    DIUInt8Attr("green"),
    DIUInt8Attr("blue"),
    DIUInt8Attr("intensity"),
}};

// The scales are single precision, so a double such as 0.1 comes back as about 0.1000000015.
const ItemClassDecl DeviceSize{"DeviceSize", 0x80C2, {
    DISerialNumberAttr("serial_number"),
    DIFloatAttr("x_scale"),
    DIFloatAttr("y_scale"),
    DIFloatAttr("z_scale"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
