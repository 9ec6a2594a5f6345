// UWB transmission, ranging and radio test commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/commands/internal/layer_one_test.h"
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl ScheduleUWBTransmissionV2{"ScheduleUWBTransmissionV2", 21,
    {DIUInt64Attr("transmit_time"), DIUInt8Attr("interface_id"),
     DIVariableLengthBytesAttr("uwb_packet")}};
// 11 bytes of fixed-width fields come before uwb_packet. The packet stands last because its kind
// declares no width that would show where a following field starts. length is a separate field,
// not a part of the packet bytes.
const CommandClassDecl SchedulePeriodicUWBTransmission{"SchedulePeriodicUWBTransmission",
    24,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt16Attr("length"), DIVariableLengthBytesAttr("uwb_packet")}};
const CommandClassDecl ScheduleUWBPacketTest{"ScheduleUWBPacketTest", 27,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt16Attr("packet_length")}};
// The two power fields are signed bytes, from -128 to 127, while the other fields are unsigned.
// Changing them to the unsigned kind would turn a stored -1 into 255.
const CommandClassDecl ScheduleRadioSettingsV3{"ScheduleRadioSettingsV3", 50,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt8Attr("config_type"), DIUInt8Attr("channel"), DIUInt8Attr("prf"),
     DIUInt8Attr("preamble_code"), DIUInt16Attr("preamble_length"), DIUInt16Attr("bit_rate"),
     DIUInt16Attr("power_mode"), DIInt8Attr("phr_power"), DIInt8Attr("data_power")}};
const CommandClassDecl ScheduleMRV1{"ScheduleMRV1", 54,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
     DIUInt8Attr("max_mr_devices"), DIUInt16Attr("payload_size")}};
// The last four fields, from start_to_stamp to quantity, recur in the same order in
// TagCAMRSchedule, but there they follow a period and a jitter instead of tx_offset, tx_period and
// payload_size.
const CommandClassDecl ScheduledMRTagSchedule{"ScheduledMRTagSchedule", 77,
    {DIUInt32Attr("tx_offset"), DIUInt32Attr("tx_period"), DIUInt16Attr("payload_size"),
     DIUInt16Attr("start_to_stamp"), DIUInt16Attr("stamp_to_stamp"), DIUInt16Attr("stamp_to_end"),
     DIUInt8Attr("quantity")}};
const CommandClassDecl ScheduledMRStampSchedule{"ScheduledMRStampSchedule", 78,
    {DISerialNumberAttr("transaction_id"), DIUInt32Attr("tx_offset"), DIUInt32Attr("tx_period"),
     DIUInt8Attr("number_of_stamp_windows")}};
// The first two timeouts have 16 bits and stop at 65535, while leave_network_timeout has 32. A
// larger value therefore fits only the last one.
const CommandClassDecl ConfigureCAMR{"ConfigureCAMR", 90,
    {DIUInt16Attr("active_period"), DIUInt8Attr("active_jitter"), DIUInt16Attr("inactive_period"),
     DIUInt8Attr("inactive_jitter"), DIUInt8Attr("stamp_quantity"),
     DIUInt16Attr("no_network_timeout"), DIUInt16Attr("stationary_timeout"),
     DIUInt32Attr("leave_network_timeout")}};
const CommandClassDecl ForwardAlohaCommands{"ForwardAlohaCommands", 92,
    {DISerialNumberAttr("destination_serial_number"), DIUInt32Attr("timeout"),
     DIVariableLengthBytesAttr("uwb_packet")}};
// Unlike its neighbours, this declaration passes a hook table and two extra names, lengths and
// delays, which are not among its five fields. Both patterns share one byte field, placed last,
// and each has its own size field: up to 65535 for the delay size and 255 for the length size.
const CommandClassDecl LayerOneTest{"LayerOneTest", 96,
    {DIUInt16Attr("repeat_count"), DIUInt16Attr("delay_pattern_size"),
     DIUInt8Attr("length_pattern_size"), DIUInt8Attr("command"),
     DIVariableLengthBytesAttr("length_and_delay_patterns")},
    LAYER_ONE_TEST_HOOKS, {"lengths", "delays"}};
const CommandClassDecl ScheduleSRRMRReceive{"ScheduleSRRMRReceive", 98,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt32Attr("participant_period"),
     DIUInt8Attr("number_of_participants"), DIUInt8Attr("participant_tx_slot"),
     DIUInt16Attr("payload_size")}};
// period has 32 bits here, while the active and inactive periods of ConfigureCAMR have 16, so a
// value valid here may not fit there.
const CommandClassDecl TagCAMRSchedule{"TagCAMRSchedule", 102,
    {DIUInt32Attr("period"), DIUInt8Attr("jitter"), DIUInt16Attr("start_to_stamp"),
     DIUInt16Attr("stamp_to_stamp"), DIUInt16Attr("stamp_to_end"), DIUInt8Attr("quantity")}};
const CommandClassDecl ScheduleSelfCalibration{"ScheduleSelfCalibration", 125,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("flags")}};
// data comes after the serial number because it has no declared width. A field added behind it
// would have no fixed starting point.
const CommandClassDecl ConfigureFixedBeacon{"ConfigureFixedBeacon", 128,
    {DISerialNumberAttr("serial_number"), DIVariableLengthBytesAttr("data")}};

}  // namespace

std::vector<const CommandClass*> transmission_ranging_radio_test_commands() {
  // Applying * and then & yields the address of the command class behind each declaration, not of
  // the declaration object. Each call builds a new vector, but it holds pointers, so the classes
  // themselves are not copied.
  return {&*ScheduleUWBTransmissionV2, &*SchedulePeriodicUWBTransmission, &*ScheduleUWBPacketTest,
          &*ScheduleRadioSettingsV3, &*ScheduleMRV1, &*ScheduledMRTagSchedule,
          &*ScheduledMRStampSchedule, &*ConfigureCAMR, &*ForwardAlohaCommands, &*LayerOneTest,
          &*ScheduleSRRMRReceive, &*TagCAMRSchedule, &*ScheduleSelfCalibration,
          &*ConfigureFixedBeacon};
}
// clang-format on

}  // namespace trel::bxp
