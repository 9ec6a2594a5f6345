// Element records whose constructor, text form or equality differs from the generic rule (one
// parameter per field, default 0, serial-number fields wrapped; the fields' texts joined by ", ").
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "bxp/data_items/internal/internal_data_item_fields.h"
#include "bxp/data_items/internal_data_item_codecs.h"

namespace trel::bxp::data_items {

namespace {

Value zero() { return Value(std::int64_t{0}); }

// What the generic rule stores for a serial-number field: the value wrapped as a serial number
// (one already a serial number is kept). EncodeError for an integer beyond 32 bits,
// ValueTypeError for anything else.
Value serial_number_of(Value v) {
  if (v.is_serial()) return v;
  if (!v.is_int()) {
    throw ValueTypeError(fmt::format("a serial number is made from an integer, not {}", kind_name(v)));
  }
  if (v == Value(-1)) return Value(BrixanaSerialNumber(-1));
  return Value(BrixanaSerialNumber(v.as_u64()));
}

}  // namespace

namespace codecs {

void construct_anchor_mr_stamp_rx(Record& record, const RecordArgs& args) {
  static constexpr std::array<std::string_view, 5> params{"anchor_serial_number", "rx_dt32", "first_path", "total_path",
                                                          "sequence"};
  static const auto slots = fields::slots(*AnchorMrStampRx,
                                          std::array<std::string_view, 5>{"anchor_serial_number", "rx_dt32",
                                                                          "first_path", "total_path",
                                                                          "sequence_number"});
  auto bound = bind_args(args, params, record.class_name());
  // The serial number first: its failure leaves no field set.
  record.set_slot(slots[0], serial_number_of(bound[0] ? std::move(*bound[0]) : zero()));
  for (std::size_t i = 1; i < params.size(); ++i) {
    record.set_slot(slots[i], bound[i] ? std::move(*bound[i]) : zero());
  }
}

void construct_seeder_index_serial_number_map_entry(Record& record, const RecordArgs& args) {
  static constexpr std::array<std::string_view, 2> params{"seeder_index", "serial_number"};
  static const auto slots = fields::slots(*SeederIndexSerialNumberMapEntry, params);
  auto bound = bind_args(args, params, record.class_name());
  for (std::size_t i = 0; i < params.size(); ++i) {
    record.set_slot(slots[i], bound[i] ? std::move(*bound[i]) : zero());
  }
}

void construct_radar_position_debug_data(Record& record, const RecordArgs& args) {
  // The encoded fields in definition order, with `distance` second and `dist_quality` sixth; those
  // two are members that the list kind never reads or writes.
  static constexpr std::array<std::string_view, 12> params{"channel",
                                                           "distance",
                                                           "azimuth",
                                                           "elevation",
                                                           "pos_quality",
                                                           "dist_quality",
                                                           "sum_of_phase_error",
                                                           "dt_search_angle",
                                                           "short_dt_angular_difference",
                                                           "long_dt_angular_difference",
                                                           "num_interfaces",
                                                           "interface_data"};
  static const auto slots = fields::slots(*RadarPositionDebugData, params);
  if (args.positional.empty() && args.named.empty()) {
    // A list entry before decoding: every parameter at its default, without binding.
    for (std::size_t i = 0; i + 1 < params.size(); ++i) record.raw_slots()[slots[i]].emplace(std::int64_t{0});
    record.raw_slots()[slots[11]].emplace(List());
    return;
  }
  auto bound = bind_args(args, params, record.class_name());
  for (std::size_t i = 0; i + 1 < params.size(); ++i) {
    record.set_slot(slots[i], bound[i] ? std::move(*bound[i]) : zero());
  }
  record.set_slot(slots[11], bound[11] ? std::move(*bound[11]) : Value(List()));
}

std::string radar_position_debug_data_text(const Record& record) {
  static const std::size_t list_slot = fields::slot(*RadarPositionDebugData, "interface_data");
  static const std::size_t count_slot = fields::slot(*RadarPositionDebugData, "num_interfaces");
  const Definition& def = record.definition();
  std::string out;
  for (std::size_t i = 0; i < def.size(); ++i) {
    if (i != list_slot) {
      out += fields::get(record, i).text();
      out += ", ";
      continue;
    }
    // Entries 0 to num_interfaces - 1: a count a holder set below zero shows none.
    const Value& count = fields::get(record, count_slot);
    const bool negative = count.is_int() && !count.int_within(0, UINT64_MAX);
    std::uint64_t shown = negative ? 0 : count.as_u64();
    const List& entries = fields::get(record, list_slot).as_list();
    if (shown > entries.size()) {
      throw IndexError(fmt::format("{}: num_interfaces is {} but interface_data holds {} entries", record.class_name(),
                                   shown, entries.size()));
    }
    // No separator between entries: one entry's last value runs into the next one's first.
    for (std::size_t e = 0; e < shown; ++e) out += entries[e].text();
  }
  return out;
}

bool pin_config_equals(const Record& record, const Value& other) {
  static const std::size_t data_slot = fields::slot(*PinConfig, "data");
  const Value* mine = record.peek(data_slot);
  if (!mine) return false;
  if (other.is_object()) {
    const auto* theirs = dynamic_cast<const Record*>(&other.as_object());
    if (!theirs || &theirs->cls() != &*PinConfig) return false;
    const Value* their_data = theirs->peek(data_slot);
    return their_data && *mine == *their_data;
  }
  if (other.is_int()) return *mine == other;
  return false;
}

}  // namespace codecs

Record make_pin_config(Value data) { return PinConfig->construct(RecordArgs{{std::move(data)}, {}}); }

}  // namespace trel::bxp::data_items
