// Firmware image, bootload, property and power-state commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl ResetDevice{"ResetDevice", 10,
    {DIUInt64Attr("execute_time"), DIUInt8Attr("reset_action")}};
const CommandClassDecl ImagePublication{"ImagePublication", 15,
    {DIUInt8Attr("type"), DIFixedLengthBytesAttr("version_string", 32),
     DIFixedLengthBytesAttr("ivsha1", 20), DIFixedLengthBytesAttr("hardware_ivsha1", 20),
     DIUInt32Attr("image_size"), DIUInt32ListAttr("filter_array")}};
const CommandClassDecl ImageParticle{"ImageParticle", 16,
    {DIUInt32Attr("ivsha1_ending"), DIUInt16Attr("current_sector"),
     DIVariableLengthBytesAttr("sector_data")}};
const CommandClassDecl PowerDown{"PowerDown", 29, {DIUInt16Attr("duration")}};
const CommandClassDecl VersionStringRequest{"VersionStringRequest", 41, {DIUInt8Attr("data")}};
const CommandClassDecl EnterShipMode{"EnterShipMode", 45, {DIUInt32Attr("key")}};
const CommandClassDecl PersistentProperties{"PersistentProperties", 57,
    {DIUInt8Attr("config"), DIVariableLengthBytesAttr("tlvs")}};
const CommandClassDecl SleepCommand{"SleepCommand", 64, {DIUInt32Attr("key")}};
const CommandClassDecl PersistentPropertyGetTypes{"PersistentPropertyGetTypes", 93,
    {DIUInt16Attr("offset"), DIUInt16Attr("max_types")}};
const CommandClassDecl PersistentPropertyGetProperty{"PersistentPropertyGetProperty",
    94,
    {DIUInt16Attr("property_id"), DIUInt16Attr("offset"), DIUInt16Attr("max_size")}};
const CommandClassDecl ScheduleBootload{"ScheduleBootload", 113,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt16Attr("device_timeout"), DIUInt16Attr("device_data_period")}};
const CommandClassDecl BootloaderAck{"BootloaderAck", 136,
    {DIUInt8Attr("flags"), DIVariableLengthBytesAttr("passthrough_data")}};

}  // namespace

std::vector<const CommandClass*> firmware_bootload_property_power_commands() {
  return {&*ResetDevice, &*ImagePublication, &*ImageParticle, &*PowerDown, &*VersionStringRequest,
          &*EnterShipMode, &*PersistentProperties, &*SleepCommand, &*PersistentPropertyGetTypes,
          &*PersistentPropertyGetProperty, &*ScheduleBootload, &*BootloaderAck};
}
// clang-format on

}  // namespace trel::bxp
