// LED, pin, indicator and port hardware commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl ScheduleLEDBehavior{"ScheduleLEDBehavior", 9,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt16Attr("led_duration"),
     DIUInt8Attr("red_value"), DIUInt8Attr("green_value"), DIUInt8Attr("blue_value")}};
const RecordClassDecl PinStatus{"PinStatus", {DIUInt8Attr("configs")}};
const CommandClassDecl PinConfiguration{"PinConfiguration", 31,
    {DIUInt8Attr("pin_data"), DIUInt8Attr("pin_mask"), DIListAttr("pin_status", PinStatus)}};
const CommandClassDecl SetDiagnosticLED{"SetDiagnosticLED", 37,
    {DIUInt16Attr("start_time_offset"), DIUInt16Attr("led_duration"), DIUInt16Attr("led_period"),
     DIUInt8Attr("red_value"), DIUInt8Attr("green_value"), DIUInt8Attr("blue_value")}};
const CommandClassDecl LEDIntensity{"LEDIntensity", 47, {DIUInt8Attr("intensity")}};
const CommandClassDecl SetDebugLEDs{"SetDebugLEDs", 59, {DIUInt8Attr("state")}};
const CommandClassDecl SetRedundantPower{"SetRedundantPower", 67, {DIUInt8Attr("setting")}};
const CommandClassDecl RstpConfiguration{"RstpConfiguration", 68,
    {DIUInt8Attr("enable"), DIUInt16Attr("max_age"), DIUInt16Attr("forward_delay")}};
const CommandClassDecl DeviceIdentification{"DeviceIdentification", 69,
    {DIUInt8Attr("configs"), DIUInt16Attr("timeout")}};
const CommandClassDecl LedReportCmd{"LedReportCmd", 115, {DIBoolAttr("flags")}};
const CommandClassDecl PowerIndication{"PowerIndication", 118, {DIUInt8Attr("hardware")}};

}  // namespace

std::vector<const CommandClass*> led_pin_indicator_port_commands() {
  return {&*ScheduleLEDBehavior, &*PinConfiguration, &*SetDiagnosticLED, &*LEDIntensity,
          &*SetDebugLEDs, &*SetRedundantPower, &*RstpConfiguration, &*DeviceIdentification,
          &*LedReportCmd, &*PowerIndication};
}
// clang-format on

}  // namespace trel::bxp
