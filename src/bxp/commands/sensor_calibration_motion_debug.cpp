// Sensor, calibration, motion and debug commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl SetCompassTrim{"SetCompassTrim", 52,
    {DIInt16Attr("x"), DIInt16Attr("y"), DIInt16Attr("z")}};
const CommandClassDecl EventConfig{"EventConfig", 53,
    {DIUInt8Attr("event_code"), DIUInt8Attr("config")}};
const CommandClassDecl SensorConfiguration{"SensorConfiguration", 55,
    {DIUInt16Attr("accelerometer_rate"), DIUInt8Attr("accelerometer_scale"),
     DIUInt8Attr("accelerometer_delivery"), DIUInt16Attr("gyro_rate"), DIUInt16Attr("gyro_scale"),
     DIUInt8Attr("gyro_delivery"), DIUInt16Attr("magnetometer_rate"),
     DIUInt16Attr("magnetometer_scale"), DIUInt8Attr("magnetometer_delivery"),
     DIUInt16Attr("temperature_rate"), DIUInt8Attr("temperature_delivery"),
     DIUInt16Attr("barometer_rate"), DIUInt32Attr("barometer_scale"),
     DIUInt8Attr("barometer_delivery"), DIUInt16Attr("quaternion_rate"),
     DIUInt8Attr("quaternion_delivery"), DIVariableLengthBytesAttr("tlvs")}};
const CommandClassDecl SetGyroscopeCalibration{"SetGyroscopeCalibration", 58,
    {DIInt32Attr("x"), DIInt32Attr("y"), DIInt32Attr("z"), DIUInt16Attr("scale")}};
const CommandClassDecl VendrelSpeedSet{"VendrelSpeedSet", 76,
    {DIUInt8Attr("speed_limit"), DIUInt16Attr("timeout")}};
const CommandClassDecl ConfigureWakeOnShake{"ConfigureWakeOnShake", 91,
    {DIUInt16Attr("frequncy"), DIUInt8Attr("threshold")}};
const CommandClassDecl AntennaDelayOffset{"AntennaDelayOffset", 104, {DIBoolAttr("fields")}};
const CommandClassDecl TemperatureOverride{"TemperatureOverride", 116,
    {DIUInt8Attr("mode"), DIUInt16Attr("override_temperature")}};
const CommandClassDecl FakeBatteryPercentage{"FakeBatteryPercentage", 119,
    {DIUInt8Attr("percentage")}};
const CommandClassDecl SetDebugBoundary{"SetDebugBoundary", 120, {DIBoolAttr("state")}};
const CommandClassDecl DebugControl{"DebugControl", 135,
    {DIUInt16Attr("control_bits"), DIVariableLengthBytesAttr("additional_data")}};

}  // namespace

std::vector<const CommandClass*> sensor_calibration_motion_debug_commands() {
  return {&*SetCompassTrim, &*EventConfig, &*SensorConfiguration, &*SetGyroscopeCalibration,
          &*VendrelSpeedSet, &*ConfigureWakeOnShake, &*AntennaDelayOffset, &*TemperatureOverride,
          &*FakeBatteryPercentage, &*SetDebugBoundary, &*DebugControl};
}
// clang-format on

}  // namespace trel::bxp
