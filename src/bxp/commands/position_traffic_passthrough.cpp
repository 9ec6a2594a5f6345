// Position delivery, traffic and data passthrough commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl SetPassthrough{"SetPassthrough", 11, {DIUInt8Attr("data")}};
const CommandClassDecl DeliverUserData{"DeliverUserData", 25,
    {DIVariableLengthBytesAttr("user_data")}};
const CommandClassDecl NavigationModeDataBackhaul{"NavigationModeDataBackhaul", 38,
    {DIUInt8Attr("enable")}};
// flush_types is held as raw bytes, not as a list of integers. As in the other declarations here
// that have one, the variable-length field comes last, after the fixed ones.
const CommandClassDecl BxpAggregationCommand{"BxpAggregationCommand", 56,
    {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt16Attr("flush_timeout_ms"),
     DIVariableLengthBytesAttr("flush_types")}};
// The address is an integer field, not text, so a dotted address has to be packed into 32 bits
// before it is set.
const CommandClassDecl SetMulticastGroup{"SetMulticastGroup", 80,
    {DIUInt32Attr("ip_address"), DIUInt16Attr("port")}};
// A plain element record: it has no command code and is not in the list returned below. It has to
// stay above SetNetworkTraffic, since objects at namespace scope are constructed from top to
// bottom within a source file.
const RecordClassDecl ChannelDestination{"ChannelDestination",
    {DIUInt8Attr("channel"), DIUInt32Attr("destination_ip"), DIUInt16Attr("destination_port")}};
const CommandClassDecl SetNetworkTraffic{"SetNetworkTraffic", 87,
    {DIListAttr("channel_destinations", ChannelDestination)}};
// Unlike ChannelDestination, this element is itself a command class; it passes BASE_TYPE where the
// others give a code of their own, and it is returned below with them.
const CommandClassDecl ProbabilitiesData{"ProbabilitiesData",
    UWBNetworkCommandItem::BASE_TYPE,
    {DIUInt8Attr("probability"), DIUInt32Attr("start_time"), DIUInt32Attr("period")}};
const CommandClassDecl SchedulePositionDeliveryV2{"SchedulePositionDeliveryV2", 99,
    {DIUInt16Attr("type"), DIUInt16Attr("max_positions"), DIUInt8Attr("max_report_positions"),
     DIUInt32Attr("subwindows_interval"), DIListAttr("probabilities", ProbabilitiesData)}};
// The 30 bytes of position_data stay opaque here; only index is a separate number.
const CommandClassDecl PositionsData{"PositionsData",
    UWBNetworkCommandItem::BASE_TYPE,
    {DIUInt16Attr("index"), DIFixedLengthBytesAttr("position_data", 30)}};
const CommandClassDecl QueuePositionsV2{"QueuePositionsV2", 100,
    {DIUInt16Attr("type"), DIListAttr("positions_data", PositionsData)}};
const CommandClassDecl SetPhaseBackhaulAnchorList{"SetPhaseBackhaulAnchorList", 108,
    {DIUInt8Attr("phase_backhaul_id"), DIUInt8Attr("data"),
     DISerialNumberListAttr("serial_numbers")}};
// length is a field of its own, and this declaration states no link between it and the size of
// data.
const CommandClassDecl QueueDeviceData{"QueueDeviceData", 117,
    {DIUInt8Attr("type"), DIUInt16Attr("length"), DIVariableLengthBytesAttr("data")}};
const CommandClassDecl ConfigureUserData{"ConfigureUserData", 123, {DIUInt8Attr("flags")}};
const CommandClassDecl PhaseDataBackhaul{"PhaseDataBackhaul", 124,
    {DIUInt8Attr("data"), DIVariableLengthBytesAttr("tlvs")}};
// The inner packet is kept as bytes; nothing in this declaration decodes it.
const CommandClassDecl TRELDevicePassthrough{"TRELDevicePassthrough", 130,
    {DIVariableLengthBytesAttr("bxp_packet")}};

}  // namespace

// Reads the declarations above, so it may run only once they are constructed. command_families()
// just takes its address, which touches none of them.
std::vector<const CommandClass*> position_traffic_passthrough_commands() {
  // A command class added above needs an entry here too, or this function will not hand it over
  // for registration.
  return {&*SetPassthrough, &*DeliverUserData, &*NavigationModeDataBackhaul,
          &*BxpAggregationCommand, &*SetMulticastGroup, &*SetNetworkTraffic, &*ProbabilitiesData,
          &*SchedulePositionDeliveryV2, &*PositionsData, &*QueuePositionsV2,
          &*SetPhaseBackhaulAnchorList, &*QueueDeviceData, &*ConfigureUserData, &*PhaseDataBackhaul,
          &*TRELDevicePassthrough};
}
// clang-format on

}  // namespace trel::bxp
