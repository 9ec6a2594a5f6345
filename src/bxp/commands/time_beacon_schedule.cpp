// Network time, beacon and window schedule commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl ScheduleReception{"ScheduleReception", 6,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt32Attr("duration")}};
// The first three fields match ScheduleReception, but a 2-byte settings field then stands where
// that class has its 4-byte duration. The two payloads cannot be read with each other's
// definition.
const CommandClassDecl ScheduleBeaconV2{"ScheduleBeaconV2", 17,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt16Attr("settings"), DIUInt8Attr("location_server_index")}};
const CommandClassDecl SetTimeModel{"SetTimeModel", 20, {DIUInt8Attr("interface_id")}};
// There is no field list here. The definition comes from the base item class, so a change to
// base_definition() also changes this command.
const CommandClassDecl ScheduleAcknowledge{"ScheduleAcknowledge", 32,
    UWBNetworkCommandItem::base_definition()};
const CommandClassDecl DeviceDataSchedule{"DeviceDataSchedule", 42,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period")}};
// The two slot fields stand between period and interface_id, so this is not ScheduleBeaconV2 with
// fields added at the end. By the declared widths, interface_id starts at byte 4 + 4 + 2 + 2 = 12
// here and at byte 8 there.
const CommandClassDecl ScheduleBeaconWindow{"ScheduleBeaconWindow", 43,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt16Attr("slot_width"),
     DIUInt16Attr("number_of_slots"), DIUInt8Attr("interface_id"), DIUInt16Attr("settings"),
     DIUInt8Attr("location_server_index")}};
const CommandClassDecl ScheduleNetworkTimeV2{"ScheduleNetworkTimeV2", 44,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt32Attr("network_time_cadence"), DIUInt32Attr("next_command_window_offset"),
     DIUInt32Attr("next_announce_window_offset"), DISerialNumberAttr("network_id")}};
// Repeats the seven fields of ScheduleBeaconWindow in the same order and adds number_of_windows at
// the end, at byte 16. A change to the shared part of one does not reach the other, as each list
// is written out in full.
const CommandClassDecl SlottedAlohaV3{"SlottedAlohaV3", 60,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt16Attr("slot_width"),
     DIUInt16Attr("number_of_slots"), DIUInt8Attr("interface_id"), DIUInt16Attr("settings"),
     DIUInt8Attr("location_server_index"), DIUInt16Attr("number_of_windows")}};
const CommandClassDecl ScheduleCommandWindow{"ScheduleCommandWindow", 72,
    {DIUInt32Attr("command_offset"), DIUInt32Attr("command_period"),
     DIUInt32Attr("announce_offset"), DIUInt32Attr("announce_period"),
     DIUInt16Attr("max_command_length")}};
const CommandClassDecl SetProbabilities{"SetProbabilities", 73,
    {DIUInt64Attr("command_probability_slots"), DIUInt8Attr("ntc_probability")}};
// nt has 64 bits but announce_time has 32, so a time above 4294967295 fits the first and not the
// second.
const CommandClassDecl NetworkTimeCommand{"NetworkTimeCommand", 82,
    {DIUInt64Attr("nt"), DIUInt8Attr("nt_quality"), DIUInt32Attr("command_period"),
     DIUInt32Attr("announce_time"), DIUInt32Attr("announce_period")}};
// The widths 4, 4 and 1 are the same as in ScheduleNetworkTimeV3, where the last byte is
// interface_id instead of flags. The payload length cannot tell the two apart, so the codes 83 and
// 97 must.
const CommandClassDecl ScheduleNetworkTimeDelivery{"ScheduleNetworkTimeDelivery",
    83,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("delivery_flags")}};
const CommandClassDecl ScheduleNetworkTimeV3{"ScheduleNetworkTimeV3", 97,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id")}};
const CommandClassDecl SendClockPacket{"SendClockPacket", 110,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period")}};
// Despite its plural name, flags is declared as a single boolean and not as a bit mask like an
// integer field could hold.
const CommandClassDecl AckNetworkTimeCommands{"AckNetworkTimeCommands", 111, {DIBoolAttr("flags")}};

}  // namespace

// The declarations above have internal linkage, so this function is how other sources reach them.
// A new command needs both a declaration and an entry here, since a declaration alone is not
// handed out.
std::vector<const CommandClass*> time_beacon_schedule_commands() {
  return {&*ScheduleReception, &*ScheduleBeaconV2, &*SetTimeModel, &*ScheduleAcknowledge,
          &*DeviceDataSchedule, &*ScheduleBeaconWindow, &*ScheduleNetworkTimeV2, &*SlottedAlohaV3,
          &*ScheduleCommandWindow, &*SetProbabilities, &*NetworkTimeCommand,
          &*ScheduleNetworkTimeDelivery, &*ScheduleNetworkTimeV3, &*SendClockPacket,
          &*AckNetworkTimeCommands};
}
// clang-format on

}  // namespace trel::bxp
