// Pin, schedule and alert items, the type codes below 0x8000, of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl UserDefinedCommandV1{"UserDefinedCommandV1", 0x000B, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("command_type"),
    DIVariableLengthBytesAttr("payload"),
}};

const ItemClassDecl PinStateReportV1{"PinStateReportV1", 0x000C, {
    DIUInt32Attr("gnt"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
}};

const RecordClassDecl PinConfig{"PinConfig", {
    DIUInt8Attr("data"),
}, hooks::PinConfig};

const ItemClassDecl PinConfigurationReportV1{"PinConfigurationReportV1", 0x000D, {
    DIUInt32Attr("gnt"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
    DIListAttr("pin_configurations", PinConfig),
}};

const ItemClassDecl PinConfiguration{"PinConfiguration", 0x000E, {
    DISerialNumberAttr("serial_number"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
    DIListAttr("config_options", PinConfig),
}};

const ItemClassDecl NavigationModePosition{"NavigationModePosition", 0x0120, {
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("position_x"),
    DIUInt32Attr("position_y"),
    DIUInt32Attr("position_z"),
}};

const ItemClassDecl RFSchedule{"RFSchedule", 0x0122, {
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("packet_type"),
    DIUInt32Attr("start_time"),
    DIUInt32Attr("repeat_rate"),
}};

const ItemClassDecl PinStateReportV2{"PinStateReportV2", 0x0146, {
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("gnt"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
}};

const ItemClassDecl PinStateReportV3{"PinStateReportV3", 0x0174, {
    DISerialNumberAttr("serial_number"),
    DIUInt64Attr("nt64"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
}};

// Declared after PinStateReportV3 although its code is lower.
const ItemClassDecl PinConfigurationReportV2{"PinConfigurationReportV2", 0x0147, {
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("gnt"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
    DIListAttr("pin_configurations", PinConfig),
}};

// This `nt64` is 32 bits wide, unlike the one of PinStateReportV3.
const ItemClassDecl PinConfigurationReportV3{"PinConfigurationReportV3", 0x0175, {
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("nt64"),
    DIUInt8Attr("pin_bank"),
    DIUInt8Attr("pin_mask"),
    DIListAttr("pin_configurations", PinConfig),
}};

const ItemClassDecl DiagnosticAlert{"DiagnosticAlert", 0x0180, {
    DISerialNumberAttr("serial_number"),
    DIUInt16Attr("diagnostic_code"),
    DIUInt8Attr("state"),
    DIVariableLengthStrAttr("message"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
