// The hand-written behaviour of the internal data items and element records whose behaviour goes
// beyond their declared layout:
//   - the codec hooks that the catalog binds to its classes
//     (internal/internal_data_item_hooks.cpp): counted-list encoders and decoders, the run of position records of RadarDebugV5, the
//     device-command container ExecuteDeviceCommandV2, record constructors, PinConfig equality and
//     the debug text forms;
//   - the command registry `cmd_classes` of ExecuteDeviceCommandV2, apart from the command queue's;
//   - typed views (below) over the items and records with behaviour: field readers, bit-field
//     getters, flag setters and list adders, so that callers never name a field by a string.
//
// Threads: the hooks and views work on one object, which one thread at a time may use. The
// command registry may be used from any thread (it has its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "bxp/bxp.h"
#include "bxp/data_items/internal_data_items.h"
#include "bxp/internal_network_commands.h"

namespace trel::bxp::data_items {

// A text form asked for a list entry beyond the end of the list (a record whose count says more
// entries than it holds).
class IndexError : public Error {
 public:
  using Error::Error;
};

// ---------------------------------------------------------------------------------------------
// Codec hooks. Each is bound to its class once, in internal/internal_data_item_hooks.cpp; callers
// use the item's _encode(), _decode() and text() instead.

namespace codecs {

// AcknowledgeListResponse, MrTransmissionV1 / MrReceptionV1, PeriodicSystemOwnershipReport(V2):
// the encoders set each count field from its list, then append the generic frame; the decoders
// hand each counted list at most count × element size bytes and every other field the rest.
void encode_acknowledge_list_response(BXPDataItem& item, Bytes& out);
void decode_acknowledge_list_response(BXPDataItem& item);
void encode_mr_packets(BXPDataItem& item, Bytes& out);
void decode_mr_packets(BXPDataItem& item);
void encode_system_ownership_report(BXPDataItem& item, Bytes& out);
void decode_system_ownership_report(BXPDataItem& item);

// RadarDebugV5: `position_data` is a run of records, each 18 + 25 × its num_interfaces bytes.
// DecodeError when fewer than 18 bytes are left for a record or a record does not fit.
void decode_radar_debug_v5(BXPDataItem& item);

// ExecuteDeviceCommandV2: `commands` is a run of long-form network commands.
// Decoding: DecodeError when 1 to 6 bytes are left where a command header should start (the
// commands before it stay in `commands`, di_data keeps the rest); a last command whose length runs
// past the end takes the bytes there are. Encoding: EncodeError when a command cannot be written
// or the payload exceeds 65535 bytes (di_size then holds the too-large size).
void encode_execute_device_command_v2(BXPDataItem& item, Bytes& out);
void decode_execute_device_command_v2(BXPDataItem& item);
// "0x{type:04X}, {di_size}:" then, per command, a line feed and the command's text form.
std::string execute_device_command_v2_text(const BXPDataItem& item);

// Record constructors of their own (ArgumentError for too many, unknown or repeated arguments).
// AnchorMrStampRx: the fifth parameter is `sequence`, stored as `sequence_number`.
void construct_anchor_mr_stamp_rx(Record& record, const RecordArgs& args);
// SeederIndexSerialNumberMapEntry: `serial_number` is stored unchanged (not wrapped).
void construct_seeder_index_serial_number_map_entry(Record& record, const RecordArgs& args);
// RadarPositionDebugData: channel, distance, azimuth, elevation, pos_quality, dist_quality,
// sum_of_phase_error, dt_search_angle, short_dt_angular_difference, long_dt_angular_difference,
// num_interfaces (each default 0), interface_data (default an empty list).
void construct_radar_position_debug_data(Record& record, const RecordArgs& args);
// The nine scalar fields each followed by ", ", then the first num_interfaces entries of
// interface_data back to back (none for a count below zero). IndexError when num_interfaces
// exceeds the entries held.
std::string radar_position_debug_data_text(const Record& record);
// PinConfig equals another PinConfig of the same data, or an integer equal to its data.
bool pin_config_equals(const Record& record, const Value& other);

// Debug text forms, one line each.
std::string damr_packet_text(const BXPDataItem& item);
std::string angle_of_arrival_v4_text(const BXPDataItem& item);
std::string angle_of_arrival_v6_text(const BXPDataItem& item);
std::string self_calibration_debug_text(const BXPDataItem& item);
std::string self_calibration_debug_v2_text(const BXPDataItem& item);
std::string self_calibration_debug_v3_text(const BXPDataItem& item);
std::string self_calibration_debug_v4_text(const BXPDataItem& item);

// The pieces of those texts: "0x" and the bytes read as one little-endian unsigned integer in
// lower-case hexadecimal without leading zeros ("0x0" for none); a double rounded to a whole
// number the way "{:.0f}" writes it ("-0" kept, "nan" unsigned); radians in whole degrees.
std::string little_endian_hex(ByteView bytes);
std::string fixed0(double value);
std::string degrees_text(double radians);

}  // namespace codecs

// ---------------------------------------------------------------------------------------------
// The command registry of ExecuteDeviceCommandV2: empty when the process starts; filled only by
// callers that register classes, and by the placeholder classes "Unknown0x{:02X}" that decoding
// and add_uwb_network_command make for codes it lacks. Never cleared.
CommandRegistry& execute_device_command_v2_cmd_classes();

// ---------------------------------------------------------------------------------------------
// Typed views. A view is a handle on one item or record of the classes it names (ValueTypeError
// for an object of another class) and lives no longer than the object. A view over a const object
// only reads; the setters and adders exist on views over non-const objects. Field readers throw
// ValueTypeError when a holder stored a value of another kind in the field.

namespace detail {

template <class O, class T>
using ref_t = std::conditional_t<std::is_const_v<O>, const T&, T&>;

template <class O>
ref_t<O, Value> slot_value(O& object, std::size_t slot) {
  auto& store = object.raw_slots();
  if (!store[slot]) {
    throw NoSuchField(object.class_name() + " object has no attribute " + object.cls().slot_name(slot));
  }
  return *store[slot];
}

// The slots each family of views reads, resolved once per class.
struct PinItemSlots {
  std::size_t pin_bank;
  std::size_t pin_mask;
  int configurations;     // pin_configurations or config_options; -1 for the state reports
  bool send_report_flag;  // PinConfiguration only
};
const PinItemSlots& pin_item_slots(const Object& item);
std::size_t pin_config_data_slot(const Object& record);

struct DiscoverySlots {
  std::size_t hardware_version;
  bool ota_upgrade;  // UWBDiscoveryV2 and UWBDiscoveryV3 only
};
const DiscoverySlots& discovery_slots(const Object& item);

std::size_t command_type_length_slot(const Object& item);
std::size_t particle_updater_flags_slot(const Object& item);

struct ParticleUpdaterStatsSlots {
  std::size_t image_type;
  std::size_t status;
};
const ParticleUpdaterStatsSlots& particle_updater_stats_slots(const Object& item);
std::string_view particle_updater_stats_name(std::string_view table, const Value& index);

std::size_t persistent_property_config_slot(const Object& item);

struct SerialListSlots {
  std::size_t serial_numbers;
  int count;  // device_count of ForceConflict; -1 for the others
};
const SerialListSlots& serial_list_slots(const Object& item);

struct AcknowledgeListSlots {
  std::size_t num_acknowledged, num_not_acknowledged, acknowledged_serials, not_acknowledged_serials, ack_string;
};
const AcknowledgeListSlots& acknowledge_list_slots(const Object& item);

struct PowerReportSlots {
  std::size_t port_mask, output_enable_mask, port_information;
};
const PowerReportSlots& power_report_slots(const Object& item);

struct RFAgilityWriteSlots {
  std::size_t serial_number_mask, bucket_settings;
};
const RFAgilityWriteSlots& rf_agility_write_slots(const Object& item);

struct MrPacketsSlots {
  std::size_t number_of_mr_packets, mr_rx_list, payload;
};
const MrPacketsSlots& mr_packets_slots(const Object& item);

struct OwnershipReportSlots {
  std::size_t num_tags_owned, num_tags_unowned, owned_tags, tag_ownership_reports;
};
const OwnershipReportSlots& ownership_report_slots(const Object& item);

struct RadarDebugV5Slots {
  std::size_t num_channels, position_data;
};
const RadarDebugV5Slots& radar_debug_v5_slots(const Object& item);

struct RadarPositionSlots {
  std::size_t num_interfaces, interface_data, distance, dist_quality;
};
const RadarPositionSlots& radar_position_slots(const Object& record);

std::size_t commands_slot(const Object& item);

struct ClockDomainSlots {
  std::size_t proc_domain, radio_domain;
};
const ClockDomainSlots& clock_domain_slots(const Object& item);

struct DomainInformationSlots {
  std::size_t nt64, domaint, quality, slope, intercept;
};
const DomainInformationSlots& domain_information_slots(const Object& record);

// Appends a serial number to a list, then adds 1 to the count slot when there is one; the count is
// read before anything changes, so a failure leaves the item as it was.
void append_serial(Object& item, std::size_t list_slot, int count_slot, BrixanaSerialNumber serial);
// Appends an element record built from positional values by its class's constructor.
void append_record(Object& item, std::size_t list_slot, const RecordClass& cls, std::vector<Value> positional);
void add_command(BXPDataItem& item, BrixanaSerialNumber destination_group, int type, std::int64_t length, Bytes data);

}  // namespace detail

// PinConfig entry: one byte of three bit fields.
template <class R>
class PinConfigView {
 public:
  explicit PinConfigView(R& record) : record_(&record), slot_(detail::pin_config_data_slot(record)) {}
  std::uint64_t data() const { return value().as_u64(); }
  // Bits 0 to 2.
  std::uint64_t get_pin_configuration() const { return data() & 0x07; }
  // Bits 3 and 4, as the two-bit number 0 to 3.
  std::uint64_t get_change_report_flag() const { return (data() & 0x18) >> 3; }
  // data shifted right by 5, unmasked.
  std::uint64_t get_poll_interval() const { return data() >> 5; }

 private:
  const Value& value() const { return detail::slot_value(*record_, slot_); }
  R* record_;
  std::size_t slot_;
};

// A new PinConfig entry holding `data` unchanged.
Record make_pin_config(Value data = Value(std::int64_t{0}));

// The seven pin items: PinStateReportV1/V2/V3, PinConfigurationReportV1/V2/V3, PinConfiguration.
template <class I>
class PinItemView {
 public:
  explicit PinItemView(I& item) : item_(&item), s_(&detail::pin_item_slots(item)) {}
  std::uint64_t pin_bank() const { return detail::slot_value(*item_, s_->pin_bank).as_u64(); }
  std::uint64_t pin_mask() const { return detail::slot_value(*item_, s_->pin_mask).as_u64(); }
  // Bits 0 to 4 of pin_bank: the bank number 0 to 31.
  std::uint64_t get_reported_pin_bank() const { return pin_bank() & 0x1F; }
  // PinConfiguration only (ValueTypeError otherwise): bit 7 of pin_bank.
  bool get_send_report_flag() const {
    if (!s_->send_report_flag) wrong("get_send_report_flag");
    return (pin_bank() >> 7) != 0;
  }
  // The configuration entries (pin_configurations, or config_options of PinConfiguration);
  // ValueTypeError for the state reports.
  detail::ref_t<I, List> pin_configurations() const { return detail::slot_value(*item_, list_slot()).as_list(); }
  // Appends a PinConfig of `data` (stored unchanged) to the configuration entries.
  void add_pin_configurations(Value data) const requires(!std::is_const_v<I>) {
    std::size_t s = list_slot();
    detail::slot_value(*item_, s).as_list().push_back(Value(make_pin_config(std::move(data))));
  }

 private:
  std::size_t list_slot() const {
    if (s_->configurations < 0) wrong("pin_configurations");
    return static_cast<std::size_t>(s_->configurations);
  }
  [[noreturn]] void wrong(std::string_view what) const {
    throw ValueTypeError(item_->class_name() + " has no " + std::string(what));
  }
  I* item_;
  const detail::PinItemSlots* s_;
};

// WiredDiscoveryV1, UWBDiscoveryV1, UWBDiscoveryV2, UWBDiscoveryV3.
template <class I>
class DiscoveryView {
 public:
  explicit DiscoveryView(I& item) : item_(&item), s_(&detail::discovery_slots(item)) {}
  std::uint64_t hardware_version() const { return detail::slot_value(*item_, s_->hardware_version).as_u64(); }
  // Bits 0 to 4 of hardware_version.
  std::uint64_t get_hardware_version() const { return hardware_version() & 0x1F; }
  // Bit 5 of hardware_version; UWBDiscoveryV2 and V3 only (ValueTypeError otherwise).
  bool get_ota_upgrade() const {
    if (!s_->ota_upgrade) throw ValueTypeError(item_->class_name() + " has no get_ota_upgrade");
    return (hardware_version() & 0x20) != 0;
  }

 private:
  I* item_;
  const detail::DiscoverySlots* s_;
};

// ExecuteDeviceCommandV1.
template <class I>
class ExecuteDeviceCommandV1View {
 public:
  explicit ExecuteDeviceCommandV1View(I& item) : item_(&item), slot_(detail::command_type_length_slot(item)) {}
  std::uint64_t command_type_length() const { return detail::slot_value(*item_, slot_).as_u64(); }
  // Bits 10 and up.
  std::uint64_t get_command_type() const { return command_type_length() >> 10; }
  // Bits 0 to 9.
  std::uint64_t get_command_length() const { return command_type_length() & 0x3FF; }

 private:
  I* item_;
  std::size_t slot_;
};

// ParticleUpdater.
template <class I>
class ParticleUpdaterView {
 public:
  explicit ParticleUpdaterView(I& item) : item_(&item), slot_(detail::particle_updater_flags_slot(item)) {}
  std::uint64_t flags() const { return detail::slot_value(*item_, slot_).as_u64(); }
  bool get_almanac_flag() const { return (flags() & 0x20) != 0; }
  bool get_firmware_flag() const { return (flags() & 0x40) != 0; }
  bool get_content_flag() const { return (flags() & 0x80) != 0; }

 private:
  I* item_;
  std::size_t slot_;
};

// ParticleUpdaterStats.
template <class I>
class ParticleUpdaterStatsView {
 public:
  explicit ParticleUpdaterStatsView(I& item) : item_(&item), s_(&detail::particle_updater_stats_slots(item)) {}
  std::uint64_t image_type() const { return detail::slot_value(*item_, s_->image_type).as_u64(); }
  std::uint64_t status() const { return detail::slot_value(*item_, s_->status).as_u64(); }
  // The entry of the class table `status_strings` at `status`, or "?" beyond it.
  std::string_view sector_status() const {
    return detail::particle_updater_stats_name("status_strings", detail::slot_value(*item_, s_->status));
  }
  // The entry of the class table `image_names` at `image_type`, or "?" beyond it.
  std::string_view image_name() const {
    return detail::particle_updater_stats_name("image_names", detail::slot_value(*item_, s_->image_type));
  }

 private:
  I* item_;
  const detail::ParticleUpdaterStatsSlots* s_;
};

// SetProtectedPersistentProperty.
template <class I>
class SetProtectedPersistentPropertyView {
 public:
  explicit SetProtectedPersistentPropertyView(I& item)
      : item_(&item), slot_(detail::persistent_property_config_slot(item)) {}
  std::uint64_t config() const { return detail::slot_value(*item_, slot_).as_u64(); }
  // config = 0, whatever it held.
  void clear_persistent_property() const requires(!std::is_const_v<I>) {
    item_->set_slot(slot_, Value(std::uint64_t{0}));
  }
  // config = 1, whatever it held.
  void set_persistent_property() const requires(!std::is_const_v<I>) {
    item_->set_slot(slot_, Value(std::uint64_t{1}));
  }

 private:
  I* item_;
  std::size_t slot_;
};

// The items with a list `serial_numbers` and an adder: ForceConflict (which raises device_count),
// RFScheduleV3, SystemOwnershipReleaseUnconfigured, InactiveSerialNumbers, SystemOwnershipReply.
template <class I>
class SerialListView {
 public:
  explicit SerialListView(I& item) : item_(&item), s_(&detail::serial_list_slots(item)) {}
  detail::ref_t<I, List> serial_numbers() const { return detail::slot_value(*item_, s_->serial_numbers).as_list(); }
  // ForceConflict only (ValueTypeError otherwise).
  std::uint64_t device_count() const {
    if (s_->count < 0) throw ValueTypeError(item_->class_name() + " has no device_count");
    return detail::slot_value(*item_, static_cast<std::size_t>(s_->count)).as_u64();
  }
  // Appends the serial number; ForceConflict also adds 1 to device_count.
  void add_serial_number(BrixanaSerialNumber serial_number) const requires(!std::is_const_v<I>) {
    detail::append_serial(*item_, s_->serial_numbers, s_->count, serial_number);
  }
  template <std::integral T>
  void add_serial_number(T serial_number) const requires(!std::is_const_v<I>) {
    add_serial_number(BrixanaSerialNumber(serial_number));
  }

 private:
  I* item_;
  const detail::SerialListSlots* s_;
};

// AcknowledgeListResponse.
template <class I>
class AcknowledgeListResponseView {
 public:
  explicit AcknowledgeListResponseView(I& item) : item_(&item), s_(&detail::acknowledge_list_slots(item)) {}
  std::uint64_t num_acknowledged() const { return u64(s_->num_acknowledged); }
  std::uint64_t num_not_acknowledged() const { return u64(s_->num_not_acknowledged); }
  detail::ref_t<I, List> acknowledged_serials() const {
    return detail::slot_value(*item_, s_->acknowledged_serials).as_list();
  }
  detail::ref_t<I, List> not_acknowledged_serials() const {
    return detail::slot_value(*item_, s_->not_acknowledged_serials).as_list();
  }
  const std::string& ack_string() const { return detail::slot_value(*item_, s_->ack_string).as_str(); }
  // Appends to acknowledged_serials and adds 1 to num_acknowledged.
  void add_acknowledged_serial(BrixanaSerialNumber serial_number) const requires(!std::is_const_v<I>) {
    detail::append_serial(*item_, s_->acknowledged_serials, static_cast<int>(s_->num_acknowledged), serial_number);
  }
  // Appends to not_acknowledged_serials and adds 1 to num_not_acknowledged.
  void add_not_acknowledged_serial(BrixanaSerialNumber serial_number) const requires(!std::is_const_v<I>) {
    detail::append_serial(*item_, s_->not_acknowledged_serials, static_cast<int>(s_->num_not_acknowledged),
                          serial_number);
  }

 private:
  std::uint64_t u64(std::size_t s) const { return detail::slot_value(*item_, s).as_u64(); }
  I* item_;
  const detail::AcknowledgeListSlots* s_;
};

// PowerReport.
template <class I>
class PowerReportView {
 public:
  explicit PowerReportView(I& item) : item_(&item), s_(&detail::power_report_slots(item)) {}
  std::uint64_t port_mask() const { return detail::slot_value(*item_, s_->port_mask).as_u64(); }
  std::uint64_t output_enable_mask() const { return detail::slot_value(*item_, s_->output_enable_mask).as_u64(); }
  detail::ref_t<I, List> port_information() const { return detail::slot_value(*item_, s_->port_information).as_list(); }
  // Appends a PortInformation built from (voltage, current), stored unchanged.
  void add_port_information(Value voltage = Value(std::int64_t{0}), Value current = Value(std::int64_t{0})) const
      requires(!std::is_const_v<I>) {
    detail::append_record(*item_, s_->port_information, *PortInformation, {std::move(voltage), std::move(current)});
  }

 private:
  I* item_;
  const detail::PowerReportSlots* s_;
};

// The twelve values of a BucketSettings entry, in its field order; each defaults to 0, so
// {11} sets `channel` alone and {.prf = 64} sets `prf` alone.
struct BucketSettingsValues {
  Value channel = Value(std::int64_t{0});
  Value prf = Value(std::int64_t{0});
  Value preamble_code = Value(std::int64_t{0});
  Value preamble_length = Value(std::int64_t{0});
  Value bit_rate = Value(std::int64_t{0});
  Value power_mode = Value(std::int64_t{0});
  Value phr_power = Value(std::int64_t{0});
  Value data_power = Value(std::int64_t{0});
  Value on_time = Value(std::int64_t{0});
  Value initial_off_time = Value(std::int64_t{0});
  Value backoff = Value(std::int64_t{0});
  Value max_off_time = Value(std::int64_t{0});
};

// RFAgilityWrite.
template <class I>
class RFAgilityWriteView {
 public:
  explicit RFAgilityWriteView(I& item) : item_(&item), s_(&detail::rf_agility_write_slots(item)) {}
  BrixanaSerialNumber serial_number_mask() const {
    return detail::slot_value(*item_, s_->serial_number_mask).as_serial();
  }
  detail::ref_t<I, List> bucket_settings() const { return detail::slot_value(*item_, s_->bucket_settings).as_list(); }
  // Appends a BucketSettings built from the twelve values, stored unchanged.
  void add_bucket_settings(BucketSettingsValues v = {}) const requires(!std::is_const_v<I>) {
    detail::append_record(*item_, s_->bucket_settings, *BucketSettings,
                          {std::move(v.channel), std::move(v.prf), std::move(v.preamble_code),
                           std::move(v.preamble_length), std::move(v.bit_rate), std::move(v.power_mode),
                           std::move(v.phr_power), std::move(v.data_power), std::move(v.on_time),
                           std::move(v.initial_off_time), std::move(v.backoff), std::move(v.max_off_time)});
  }

 private:
  I* item_;
  const detail::RFAgilityWriteSlots* s_;
};

// MrTransmissionV1 and MrReceptionV1: the counted list of MultiRangeRx and the payload after it.
template <class I>
class MrPacketsView {
 public:
  explicit MrPacketsView(I& item) : item_(&item), s_(&detail::mr_packets_slots(item)) {}
  std::uint64_t number_of_mr_packets() const { return detail::slot_value(*item_, s_->number_of_mr_packets).as_u64(); }
  detail::ref_t<I, List> mr_rx_list() const { return detail::slot_value(*item_, s_->mr_rx_list).as_list(); }
  const std::string& payload() const { return detail::slot_value(*item_, s_->payload).as_str(); }

 private:
  I* item_;
  const detail::MrPacketsSlots* s_;
};

// PeriodicSystemOwnershipReport and PeriodicSystemOwnershipReportV2.
template <class I>
class OwnershipReportView {
 public:
  explicit OwnershipReportView(I& item) : item_(&item), s_(&detail::ownership_report_slots(item)) {}
  std::uint64_t num_tags_owned() const { return u64(s_->num_tags_owned); }
  std::uint64_t num_tags_unowned() const { return u64(s_->num_tags_unowned); }
  detail::ref_t<I, List> owned_tags() const { return detail::slot_value(*item_, s_->owned_tags).as_list(); }
  detail::ref_t<I, List> tag_ownership_reports() const {
    return detail::slot_value(*item_, s_->tag_ownership_reports).as_list();
  }

 private:
  std::uint64_t u64(std::size_t s) const { return detail::slot_value(*item_, s).as_u64(); }
  I* item_;
  const detail::OwnershipReportSlots* s_;
};

// RadarDebugV5: its position records.
template <class I>
class RadarDebugV5View {
 public:
  explicit RadarDebugV5View(I& item) : item_(&item), s_(&detail::radar_debug_v5_slots(item)) {}
  std::uint64_t num_channels() const { return detail::slot_value(*item_, s_->num_channels).as_u64(); }
  detail::ref_t<I, List> position_data() const { return detail::slot_value(*item_, s_->position_data).as_list(); }

 private:
  I* item_;
  const detail::RadarDebugV5Slots* s_;
};

// RadarPositionDebugData record.
template <class R>
class RadarPositionDebugDataView {
 public:
  explicit RadarPositionDebugDataView(R& record) : record_(&record), s_(&detail::radar_position_slots(record)) {}
  std::uint64_t num_interfaces() const { return detail::slot_value(*record_, s_->num_interfaces).as_u64(); }
  detail::ref_t<R, List> interface_data() const { return detail::slot_value(*record_, s_->interface_data).as_list(); }
  // Set only by the constructor; never on the wire.
  const Value& distance() const { return detail::slot_value(*record_, s_->distance); }
  const Value& dist_quality() const { return detail::slot_value(*record_, s_->dist_quality); }

 private:
  R* record_;
  const detail::RadarPositionSlots* s_;
};

// ClockDomain: its two DomainInformation records.
template <class I>
class ClockDomainView {
 public:
  explicit ClockDomainView(I& item) : item_(&item), s_(&detail::clock_domain_slots(item)) {}
  detail::ref_t<I, Object> proc_domain() const { return detail::slot_value(*item_, s_->proc_domain).as_object(); }
  detail::ref_t<I, Object> radio_domain() const { return detail::slot_value(*item_, s_->radio_domain).as_object(); }

 private:
  I* item_;
  const detail::ClockDomainSlots* s_;
};

// DomainInformation record (the value of a clock-domain field).
template <class R>
class DomainInformationView {
 public:
  explicit DomainInformationView(R& record) : record_(&record), s_(&detail::domain_information_slots(record)) {}
  std::uint64_t nt64() const { return detail::slot_value(*record_, s_->nt64).as_u64(); }
  std::uint64_t domaint() const { return detail::slot_value(*record_, s_->domaint).as_u64(); }
  std::int64_t quality() const { return detail::slot_value(*record_, s_->quality).as_i64(); }
  double slope() const { return detail::slot_value(*record_, s_->slope).as_double(); }
  std::int64_t intercept() const { return detail::slot_value(*record_, s_->intercept).as_i64(); }

 private:
  R* record_;
  const detail::DomainInformationSlots* s_;
};

// ExecuteDeviceCommandV2: the command container, and its class-level registry operations.
template <class I>
class ExecuteDeviceCommandV2View {
 public:
  explicit ExecuteDeviceCommandV2View(I& item) : item_(&item), slot_(detail::commands_slot(item)) {}

  // Files a command class under its code in the container's own registry, replacing any class
  // held for that code.
  static void register_cmd_item(const CommandClass& cmd_class) {
    execute_device_command_v2_cmd_classes().register_cmd_item(cmd_class);
  }
  // Writes one line to standard output: the registered codes, ascending, "0x{:02X}" joined by ", ".
  static void get_known_cmd_types() { execute_device_command_v2_cmd_classes().get_known_cmd_types(); }

  // The commands, in payload order (each a UWBNetworkCommandItem).
  detail::ref_t<I, List> commands() const { return detail::slot_value(*item_, slot_).as_list(); }
  detail::ref_t<I, UWBNetworkCommandItem> command(std::size_t i) const {
    return commands().at(i).template as<UWBNetworkCommandItem>();
  }
  // Appends a command of the class registered for `type` (a placeholder class is made and kept for
  // a code without one) with the declared `length` and `data` as its undecoded payload.
  // std::invalid_argument for a type outside 0 to 255; EncodeError for a destination group that
  // does not fit 32 bits. Nothing is appended on failure.
  void add_uwb_network_command(std::int64_t destination_group = 0, int type = 0, std::int64_t length = 0,
                               Bytes data = {}) const requires(!std::is_const_v<I>) {
    detail::add_command(*item_, BrixanaSerialNumber(destination_group), type, length, std::move(data));
  }
  void add_uwb_network_command(BrixanaSerialNumber destination_group, int type, std::int64_t length = 0,
                               Bytes data = {}) const requires(!std::is_const_v<I>) {
    detail::add_command(*item_, destination_group, type, length, std::move(data));
  }

 private:
  I* item_;
  std::size_t slot_;
};

}  // namespace trel::bxp::data_items
