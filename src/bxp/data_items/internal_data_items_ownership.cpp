// System ownership and serial-number map items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl SystemOwnershipRequest{"SystemOwnershipRequest", 0x8021, {
    DIUInt8Attr("version"),
}};

// The list follows 5 fixed bytes at 4 bytes per serial number, so three tags make 5 + 12 = 17
// bytes. No hooks are named here, so the declaration does not tie `tag_count` to the list length,
// as the codec of AcknowledgeListResponse does for its counts.
const ItemClassDecl SystemOwnershipReply{"SystemOwnershipReply", 0x8023, {
    DIUInt8Attr("rf_channel"),
    DIUInt8Attr("rf_prf"),
    DIUInt8Attr("preamble_code"),
    DIUInt16Attr("tag_count"),
    DISerialNumberListAttr("serial_numbers"),
}};

// The list is the whole payload, so its length gives the number of entries: 20 bytes are five
// serial numbers, and an empty payload is an empty list.
const ItemClassDecl InactiveSerialNumbers{"InactiveSerialNumbers", 0x8024, {
    DISerialNumberListAttr("serial_numbers"),
}};

const ItemClassDecl Ack{"Ack", 0x803A, {
    DISerialNumberAttr("source_serial_number"),
}};

// InactiveSerialNumbers with a 4-byte `server_instance` in front; two serial numbers make 4 + 8 =
// 12 bytes.
const ItemClassDecl SystemOwnershipReleaseUnconfigured{
    "SystemOwnershipReleaseUnconfigured", 0x8056, {
    DIUInt32Attr("server_instance"),
    DISerialNumberListAttr("serial_numbers"),
}};

// Counted lists: its own codec gives each list count x 4 bytes.
const ItemClassDecl AcknowledgeListResponse{"AcknowledgeListResponse", 0x805B, {
    DIUInt16Attr("num_acknowledged"),
    DIUInt16Attr("num_not_acknowledged"),
    DISerialNumberListAttr("acknowledged_serials"),
    DISerialNumberListAttr("not_acknowledged_serials"),
    DIFixedLengthStrAttr("ack_string", 32),
}, hooks::AcknowledgeListResponse};

// Element record of both PeriodicSystemOwnershipReport versions, so a change here alters the
// payload of two type codes at once.
const RecordClassDecl TagOwnershipReport{"TagOwnershipReport", {
    DISerialNumberAttr("tag_serial_number"),
    DIUInt32Attr("num_packets_heard"),
    DIUInt16Attr("avg_receiving_anchors"),
}, hooks::TagOwnershipReport};

// Counted list: its own codec gives `owned_tags` count x 4 bytes.
const ItemClassDecl PeriodicSystemOwnershipReport{"PeriodicSystemOwnershipReport", 0x806C, {
    DIUInt32Attr("num_tags_owned"),
    DIUInt32Attr("num_tags_unowned"),
    DISerialNumberListAttr("owned_tags"),
    DIListAttr("tag_ownership_reports", TagOwnershipReport),
}, hooks::PeriodicSystemOwnershipReport};

// `new_network` is typed as a serial number, unlike the plain 32-bit `network_id` of
// NetworkIdSerialNumberMapEntry.
const ItemClassDecl TransferTagOwnership{"TransferTagOwnership", 0x806D, {
    DISerialNumberAttr("serial_number"),
    DISerialNumberAttr("new_network"),
}};

// The same layout and codec as version 1, under its own code.
const ItemClassDecl PeriodicSystemOwnershipReportV2{"PeriodicSystemOwnershipReportV2", 0x806E, {
    DIUInt32Attr("num_tags_owned"),
    DIUInt32Attr("num_tags_unowned"),
    DISerialNumberListAttr("owned_tags"),
    DIListAttr("tag_ownership_reports", TagOwnershipReport),
}, hooks::PeriodicSystemOwnershipReportV2};

// Holds a complete 20-byte SHA-1 rather than a shortened ending, and nothing else: the digest
// alone identifies the command.
const ItemClassDecl AckTagResponseMapping{"AckTagResponseMapping", 0x8073, {
    DIFixedLengthBytesAttr("command_sha1", 20),
}};

const RecordClassDecl NetworkIdSerialNumberMapEntry{"NetworkIdSerialNumberMapEntry", {
    DIUInt32Attr("network_id"),
    DISerialNumberAttr("serial_number"),
}};

// Four fixed bytes precede the entries. `map_length` is 16 bits wide, so it can state at most
// 65,535.
const ItemClassDecl NetworkIdSerialNumberMap{"NetworkIdSerialNumberMap", 0x80AB, {
    DIUInt8Attr("network_id_devices"),
    DIUInt8Attr("network_id_length"),
    DIUInt16Attr("map_length"),
    DIListAttr("map_entries", NetworkIdSerialNumberMapEntry),
}};

// The index takes 2 bytes where the network map's entry has a 4-byte id, so the two entry records
// cannot stand in for each other.
const RecordClassDecl SeederIndexSerialNumberMapEntry{"SeederIndexSerialNumberMapEntry", {
    DIUInt16Attr("seeder_index"),
    DISerialNumberAttr("serial_number"),
}, hooks::SeederIndexSerialNumberMapEntry};

const ItemClassDecl SeederIndexSerialNumberMap{"SeederIndexSerialNumberMap", 0x80BA, {
    DIUInt16Attr("map_length"),
    DIListAttr("map_entries", SeederIndexSerialNumberMapEntry),
}};

// Addresses many devices through a list at the end, where RFSchedule has one serial number at the
// front. The list starts after 1 + 4 + 4 + 4 + 1 = 14 bytes, so two devices make 22.
const ItemClassDecl RFScheduleV3{"RFScheduleV3", 0x80BF, {
    DIUInt8Attr("command_type"),
    DIUInt32Attr("start_time"),
    DIUInt32Attr("duration"),
    DIUInt32Attr("period"),
    DIUInt8Attr("flags"),
    DISerialNumberListAttr("serial_numbers"),
}};

// The list is named `serial_number_list` here but `serial_numbers` in its neighbours, so code that
// looks fields up by name needs both spellings.
const ItemClassDecl PreallocatedSlotAssignments{"PreallocatedSlotAssignments", 0x80C1, {
    DIUInt16Attr("role_id"),
    DIUInt16Attr("device_config_id"),
    DIUInt16Attr("num_slots"),
    DISerialNumberListAttr("serial_number_list"),
}};

// Two bytes of count, then 4 per serial number: three devices make 14 bytes.
const ItemClassDecl ForceConflict{"ForceConflict", 0x80CA, {
    DIUInt16Attr("device_count"),
    DISerialNumberListAttr("serial_numbers"),
}};
// clang-format on

}  // namespace trel::bxp::data_items
