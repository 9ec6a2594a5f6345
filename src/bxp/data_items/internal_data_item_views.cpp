// The slot tables behind the typed views of internal_data_item_codecs.h: for each family of
// classes, the slots its views read, resolved by name once, on first use.
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bxp/data_items/internal/internal_data_item_fields.h"
#include "bxp/data_items/internal_data_item_codecs.h"

namespace trel::bxp::data_items::detail {

namespace {

// The entry of a family table for the object's class; ValueTypeError when it is none of them.
template <class S, std::size_t N>
const S& entry_for(const Object& object, const std::array<std::pair<const ClassInfo*, S>, N>& table,
                   std::string_view family) {
  // Classes are compared by address, so an object matches only the entry of its exact class. The
  // returned reference points into the table, which must therefore outlive the call; the tables
  // passed in below are function-local statics.
  for (const auto& [cls, slots] : table) {
    if (cls == &object.cls()) return slots;
  }
  throw ValueTypeError(fmt::format("{} is not {}", object.class_name(), family));
}

// The single slot of a one-class family.
std::size_t only_slot(const Object& object, const ClassInfo& cls, std::size_t slot, std::string_view family) {
  // The caller has already resolved the slot from cls. It is handed back only after the object
  // proves to be of that same class, since the number means nothing for another one.
  if (&object.cls() != &cls) {
    throw ValueTypeError(fmt::format("{} is not {}", object.class_name(), family));
  }
  return slot;
}

// An empty list name means that the class has no such list, recorded as -1; this is why that slot
// is a signed int while the others come straight from the lookup. Users of the slots must test for
// -1 before indexing. The flag is stored as given.
PinItemSlots pin_slots(const ClassInfo& cls, std::string_view list, bool flag) {
  return {fields::slot(cls, "pin_bank"), fields::slot(cls, "pin_mask"),
          list.empty() ? -1 : static_cast<int>(fields::slot(cls, list)), flag};
}

// The flag is not derived from the class; the table that calls this states it for each entry.
DiscoverySlots discovery(const ClassInfo& cls, bool ota) { return {fields::slot(cls, "hardware_version"), ota}; }

// An empty count name gives -1, meaning that the class keeps no count field beside its
// serial_numbers list.
SerialListSlots serial_list(const ClassInfo& cls, std::string_view count) {
  return {fields::slot(cls, "serial_numbers"), count.empty() ? -1 : static_cast<int>(fields::slot(cls, count))};
}

// Both multi-range classes use these names, but the slots are looked up per class, so the two
// layouts need not agree.
MrPacketsSlots mr_packets(const ClassInfo& cls) {
  return {fields::slot(cls, "number_of_mr_packets"), fields::slot(cls, "mr_rx_list"), fields::slot(cls, "payload")};
}

// The four results fill the struct by position. They have the same type, so swapping two names
// would compile and silently exchange the fields.
OwnershipReportSlots ownership(const ClassInfo& cls) {
  return {fields::slot(cls, "num_tags_owned"), fields::slot(cls, "num_tags_unowned"), fields::slot(cls, "owned_tags"),
          fields::slot(cls, "tag_ownership_reports")};
}

}  // namespace

const PinItemSlots& pin_item_slots(const Object& item) {
  // The table is built once, on the first call, and later calls only search it. The &* takes the
  // address of the class behind each declaration, which is what entry_for compares with. The state
  // reports have no list and so get -1; PinConfiguration alone uses config_options and a true
  // flag.
  static const std::array<std::pair<const ClassInfo*, PinItemSlots>, 7> table{{
      {&*PinStateReportV1, pin_slots(*PinStateReportV1, "", false)},
      {&*PinStateReportV2, pin_slots(*PinStateReportV2, "", false)},
      {&*PinStateReportV3, pin_slots(*PinStateReportV3, "", false)},
      {&*PinConfigurationReportV1, pin_slots(*PinConfigurationReportV1, "pin_configurations", false)},
      {&*PinConfigurationReportV2, pin_slots(*PinConfigurationReportV2, "pin_configurations", false)},
      {&*PinConfigurationReportV3, pin_slots(*PinConfigurationReportV3, "pin_configurations", false)},
      {&*PinConfiguration, pin_slots(*PinConfiguration, "config_options", true)},
  }};
  return entry_for(item, table, "a pin item");
}

std::size_t pin_config_data_slot(const Object& record) {
  // The slot is resolved from PinConfig itself, not from the argument, so a first call with a
  // wrong object still leaves a correct cached value before only_slot rejects that object.
  static const std::size_t slot = fields::slot(*PinConfig, "data");
  return only_slot(record, *PinConfig, slot, "a PinConfig");
}

const DiscoverySlots& discovery_slots(const Object& item) {
  // The flag is true for the UWB V2 and V3 classes and false for the two V1 classes. A class
  // outside these four, UWBDiscoveryV4 included, ends in ValueTypeError.
  static const std::array<std::pair<const ClassInfo*, DiscoverySlots>, 4> table{{
      {&*WiredDiscoveryV1, discovery(*WiredDiscoveryV1, false)},
      {&*UWBDiscoveryV1, discovery(*UWBDiscoveryV1, false)},
      {&*UWBDiscoveryV2, discovery(*UWBDiscoveryV2, true)},
      {&*UWBDiscoveryV3, discovery(*UWBDiscoveryV3, true)},
  }};
  return entry_for(item, table, "a discovery item");
}

std::size_t command_type_length_slot(const Object& item) {
  // Valid for the V1 command alone; the V2 command has a different field and its own lookup in
  // commands_slot.
  static const std::size_t slot = fields::slot(*ExecuteDeviceCommandV1, "command_type_length");
  return only_slot(item, *ExecuteDeviceCommandV1, slot, "an ExecuteDeviceCommandV1");
}

std::size_t particle_updater_flags_slot(const Object& item) {
  static const std::size_t slot = fields::slot(*ParticleUpdater, "flags");
  return only_slot(item, *ParticleUpdater, slot, "a ParticleUpdater");
}

const ParticleUpdaterStatsSlots& particle_updater_stats_slots(const Object& item) {
  // A one-row table is used instead of only_slot because the caller needs a reference to a struct
  // of several slots, and the static table gives that struct a lasting home.
  static const std::array<std::pair<const ClassInfo*, ParticleUpdaterStatsSlots>, 1> table{{
      {&*ParticleUpdaterStats,
       {fields::slot(*ParticleUpdaterStats, "image_type"), fields::slot(*ParticleUpdaterStats, "status")}},
  }};
  return entry_for(item, table, "a ParticleUpdaterStats");
}

// The tables are those of the class ParticleUpdaterStats itself, bounded by their current length.
std::string_view particle_updater_stats_name(std::string_view table, const Value& index) {
  static constexpr std::string_view kUnknown = "?";
  // The list is fetched on each call and not cached, so a change to the class's table shows at
  // once in the names and in the accepted range.
  const List& names = ParticleUpdaterStats->extra(table).as_list();
  // With three names, indexes 0 to 2 are looked up, while 3 or -1 gives "?". A value that is not
  // an integer is an error instead, so an unknown code and a wrong type stay distinct.
  if (!index.is_int() || !index.int_within(0, names.size() - 1)) {
    if (index.is_int()) return kUnknown;
    throw ValueTypeError(fmt::format("{} is indexed by an integer, not {}", table, kind_name(index)));
  }
  // The result is a view that does not own its text, so it must not be kept across a change to the
  // list. A negative index has been turned away above, before this unsigned read.
  return names[static_cast<std::size_t>(index.as_u64())].as_str();
}

std::size_t persistent_property_config_slot(const Object& item) {
  static const std::size_t slot = fields::slot(*SetProtectedPersistentProperty, "config");
  return only_slot(item, *SetProtectedPersistentProperty, slot, "a SetProtectedPersistentProperty");
}

const SerialListSlots& serial_list_slots(const Object& item) {
  // ForceConflict is the one entry with a count field, device_count. The other four carry -1
  // there, so code that adds a serial has a count to maintain only for ForceConflict.
  static const std::array<std::pair<const ClassInfo*, SerialListSlots>, 5> table{{
      {&*ForceConflict, serial_list(*ForceConflict, "device_count")},
      {&*RFScheduleV3, serial_list(*RFScheduleV3, "")},
      {&*SystemOwnershipReleaseUnconfigured, serial_list(*SystemOwnershipReleaseUnconfigured, "")},
      {&*InactiveSerialNumbers, serial_list(*InactiveSerialNumbers, "")},
      {&*SystemOwnershipReply, serial_list(*SystemOwnershipReply, "")},
  }};
  return entry_for(item, table, "an item with a serial-number adder");
}

const AcknowledgeListSlots& acknowledge_list_slots(const Object& item) {
  // The braces fill AcknowledgeListSlots by position: the two counts, the two serial lists, then
  // ack_string. A change to the member order of that struct must be repeated here, since the
  // compiler cannot tell one slot from another.
  static const std::array<std::pair<const ClassInfo*, AcknowledgeListSlots>, 1> table{{
      {&*AcknowledgeListResponse,
       {fields::slot(*AcknowledgeListResponse, "num_acknowledged"),
        fields::slot(*AcknowledgeListResponse, "num_not_acknowledged"),
        fields::slot(*AcknowledgeListResponse, "acknowledged_serials"),
        fields::slot(*AcknowledgeListResponse, "not_acknowledged_serials"),
        fields::slot(*AcknowledgeListResponse, "ack_string")}},
  }};
  return entry_for(item, table, "an AcknowledgeListResponse");
}

const PowerReportSlots& power_report_slots(const Object& item) {
  // The slots for the two masks and for port_information travel together, so a view can reach the
  // three fields after a single class check.
  static const std::array<std::pair<const ClassInfo*, PowerReportSlots>, 1> table{{
      {&*PowerReport,
       {fields::slot(*PowerReport, "port_mask"), fields::slot(*PowerReport, "output_enable_mask"),
        fields::slot(*PowerReport, "port_information")}},
  }};
  return entry_for(item, table, "a PowerReport");
}

const RFAgilityWriteSlots& rf_agility_write_slots(const Object& item) {
  static const std::array<std::pair<const ClassInfo*, RFAgilityWriteSlots>, 1> table{{
      {&*RFAgilityWrite,
       {fields::slot(*RFAgilityWrite, "serial_number_mask"), fields::slot(*RFAgilityWrite, "bucket_settings")}},
  }};
  return entry_for(item, table, "an RFAgilityWrite");
}

const MrPacketsSlots& mr_packets_slots(const Object& item) {
  // Transmission and reception share one slot type, so a view can treat either alike once this
  // lookup has picked the right row.
  static const std::array<std::pair<const ClassInfo*, MrPacketsSlots>, 2> table{{
      {&*MrTransmissionV1, mr_packets(*MrTransmissionV1)},
      {&*MrReceptionV1, mr_packets(*MrReceptionV1)},
  }};
  return entry_for(item, table, "a multi-range item");
}

const OwnershipReportSlots& ownership_report_slots(const Object& item) {
  // Both report versions are served by one view type; the row chosen here hides a difference in
  // slot numbers between them.
  static const std::array<std::pair<const ClassInfo*, OwnershipReportSlots>, 2> table{{
      {&*PeriodicSystemOwnershipReport, ownership(*PeriodicSystemOwnershipReport)},
      {&*PeriodicSystemOwnershipReportV2, ownership(*PeriodicSystemOwnershipReportV2)},
  }};
  return entry_for(item, table, "a periodic system ownership report");
}

const RadarDebugV5Slots& radar_debug_v5_slots(const Object& item) {
  // Only V5 of the radar debug items is accepted; the earlier versions raise ValueTypeError.
  static const std::array<std::pair<const ClassInfo*, RadarDebugV5Slots>, 1> table{{
      {&*RadarDebugV5, {fields::slot(*RadarDebugV5, "num_channels"), fields::slot(*RadarDebugV5, "position_data")}},
  }};
  return entry_for(item, table, "a RadarDebugV5");
}

const RadarPositionSlots& radar_position_slots(const Object& record) {
  // Takes a RadarPositionDebugData record, not the RadarDebugV5 item; passing the item fails the
  // class check.
  static const std::array<std::pair<const ClassInfo*, RadarPositionSlots>, 1> table{{
      {&*RadarPositionDebugData,
       {fields::slot(*RadarPositionDebugData, "num_interfaces"),
        fields::slot(*RadarPositionDebugData, "interface_data"), fields::slot(*RadarPositionDebugData, "distance"),
        fields::slot(*RadarPositionDebugData, "dist_quality")}},
  }};
  return entry_for(record, table, "a RadarPositionDebugData");
}

std::size_t commands_slot(const Object& item) {
  // Counterpart of command_type_length_slot for the V2 command; neither function accepts the
  // other's class.
  static const std::size_t slot = fields::slot(*ExecuteDeviceCommandV2, "commands");
  return only_slot(item, *ExecuteDeviceCommandV2, slot, "an ExecuteDeviceCommandV2");
}

const ClockDomainSlots& clock_domain_slots(const Object& item) {
  // Gives the slots of the two domains of a ClockDomain item; the members inside a
  // DomainInformation record have their own table below.
  static const std::array<std::pair<const ClassInfo*, ClockDomainSlots>, 1> table{{
      {&*ClockDomain, {fields::slot(*ClockDomain, "proc_domain"), fields::slot(*ClockDomain, "radio_domain")}},
  }};
  return entry_for(item, table, "a ClockDomain");
}

const DomainInformationSlots& domain_information_slots(const Object& record) {
  // The names are those that DIDomainInfoAttr encodes and decodes, so renaming a member of the
  // record means changing this table as well as the codec.
  static const std::array<std::pair<const ClassInfo*, DomainInformationSlots>, 1> table{{
      {&*DomainInformation,
       {fields::slot(*DomainInformation, "nt64"), fields::slot(*DomainInformation, "domaint"),
        fields::slot(*DomainInformation, "quality"), fields::slot(*DomainInformation, "slope"),
        fields::slot(*DomainInformation, "intercept")}},
  }};
  return entry_for(record, table, "a DomainInformation");
}

}  // namespace trel::bxp::data_items::detail
