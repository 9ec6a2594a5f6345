// Network membership, lease and search commands of the network command catalogue: one
// declaration a class, in ascending code order, each element record right before the command
// whose list field names it. The classes have the base's operations only, unless a line names
// hooks of their own.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

// clang-format off
const CommandClassDecl LeaseAssignment{"LeaseAssignment", 1,
    {DISerialNumberAttr("network_id"), DIUInt16Attr("lease"), DIUInt8Attr("network_timeout"),
     DIUInt8Attr("required_nt_lock")}};
const CommandClassDecl SetIntendedNetwork{"SetIntendedNetwork", 46,
    {DISerialNumberAttr("network_id")}};
const CommandClassDecl IgnoreNetwork{"IgnoreNetwork", 66,
    {DIUInt8Attr("config"), DISerialNumberAttr("server_instance"), DIUInt32Attr("timeout")}};
const CommandClassDecl SetOnNetworkState{"SetOnNetworkState", 70,
    {DIUInt8Attr("interface_id"), DIUInt8Attr("state")}};
const CommandClassDecl EnterTestState{"EnterTestState", 74,
    {DIUInt16Attr("timeout"), DIUInt8Attr("network_layer")}};
const CommandClassDecl LeaseAssignmentV2{"LeaseAssignmentV2", 79,
    {DISerialNumberAttr("network_id"), DIUInt16Attr("network_timeout"),
     DIUInt16Attr("lease_timeout"), DIUInt16Attr("flags"),
     DIUInt16Attr("no_network_timeout_to_inactive_mode"),
     DIUInt16Attr("stationary_timeout_to_inactive_mode")}};
const CommandClassDecl ConfigureAnchorAnnounce{"ConfigureAnchorAnnounce", 88,
    {DIUInt16Attr("timeout"), DIUInt8Attr("jitter")}};
const RecordClassDecl TagResponse{"TagResponse",
    {DISerialNumberAttr("serial_number"), DIUInt8Attr("window_data"), DIUInt8Attr("probability"),
     DIUInt16Attr("alignment_pad")}};
const CommandClassDecl UpdateTagResponseMapping{"UpdateTagResponseMapping", 89,
    {DIListAttr("responses", TagResponse)}};
const CommandClassDecl InactiveMode{"InactiveMode", 103,
    {DIUInt16Attr("no_network_timeout"), DIUInt16Attr("stationary_timeout"),
     DIUInt32Attr("tx_schedule_minimum_period"), DIUInt32Attr("bit_flags"),
     DIVariableLengthBytesAttr("extra_data")}};
const CommandClassDecl SetSeederIndex{"SetSeederIndex", 109, {DIUInt16Attr("node_index")}};
const CommandClassDecl AssignNetworkID{"AssignNetworkID", 129,
    {DIUInt8Attr("data"), DIVariableLengthBytesAttr("network_id")}};
const CommandClassDecl JoinRXOnlyNetwork{"JoinRXOnlyNetwork", 131, {DIUInt16Attr("timeout")}};
// 132 ChangeDestinationGroup: declared with the command queue, whose decoder gives it its meaning.
const CommandClassDecl NetworkSearchParameters{"NetworkSearchParameters",
    UWBNetworkCommandItem::BASE_TYPE,
    {DIUInt64Attr("rf_parameters"), DIUInt8Attr("announce_probability"),
     DIUInt64Attr("on_battery_timing"), DIUInt64Attr("on_power_timing"),
     DIUInt8Attr("tlvs_quantity"), DIVariableLengthBytesAttr("tlvs")}};
const CommandClassDecl TemporarySearchBuckets{"TemporarySearchBuckets", 133,
    {DIListAttr("parameters", NetworkSearchParameters)}};

}  // namespace

std::vector<const CommandClass*> membership_lease_search_commands() {
  return {&*LeaseAssignment, &*SetIntendedNetwork, &*IgnoreNetwork, &*SetOnNetworkState,
          &*EnterTestState, &*LeaseAssignmentV2, &*ConfigureAnchorAnnounce,
          &*UpdateTagResponseMapping, &*InactiveMode, &*SetSeederIndex, &*AssignNetworkID,
          &*JoinRXOnlyNetwork, &*NetworkSearchParameters, &*TemporarySearchBuckets};
}
// clang-format on

}  // namespace trel::bxp
