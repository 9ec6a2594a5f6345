// Encoders and decoders of the internal data items whose payload the generic walk cannot read:
// lists whose count stands earlier in the payload, the run of radar position records, and the
// device-command container with its own command registry.
#include "bxp/data_items/internal_data_item_codecs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "bxp/data_items/internal/internal_data_item_fields.h"

namespace trel::bxp::data_items {

namespace {

// Element widths the counted lists are cut by.
constexpr std::size_t kSerialSize = 4;
constexpr std::size_t kMultiRangeRxSize = 18;
// A position record: an 18-byte fixed part, then num_interfaces records of 25 bytes.
constexpr std::size_t kPositionFixedSize = 18;
constexpr std::size_t kInterfaceRecordSize = 25;
// The long-form command header: destination group u32, code u8, length u16.
constexpr std::size_t kCommandHeaderSize = 7;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// One counted list: the list field, the count field before it and the width of one element.
struct CountedList {
  std::string_view list;
  std::string_view count;
  std::size_t element_size;
};

// One count to fill from a list when encoding.
struct CountFrom {
  std::string_view count;
  std::string_view list;
};

// A family member resolved to slots: for each field of the definition, the slot of the count that
// cuts it (or none) and the element width.
struct Cut {
  std::optional<std::size_t> count_slot;
  std::size_t element_size = 0;
};

template <std::size_t N>
std::vector<Cut> resolve_cuts(const ClassInfo& cls, const std::array<CountedList, N>& lists) {
  std::vector<Cut> cuts(cls.definition().size());
  for (const CountedList& c : lists) {
    std::size_t list = fields::slot(cls, c.list);
    cuts[list] = Cut{fields::slot(cls, c.count), c.element_size};
  }
  return cuts;
}

// Decodes the fields in order, each from the front of what is left; a counted list gets at most
// count × element size bytes. The values go straight into the item, so on a failure the fields
// decoded before stay set and di_data keeps the bytes from the failing field on.
void decode_cut(BXPDataItem& item, const std::vector<Cut>& cuts) {
  const Definition& def = item.definition();
  Bytes storage;
  ByteView rest = item.take_payload(storage);
  std::size_t pos = 0;
  try {
    for (std::size_t i = 0; i < def.size(); ++i) {
      std::size_t left = rest.size() - pos;
      std::size_t given = left;
      if (cuts[i].count_slot) {
        std::uint64_t count = fields::get(item, *cuts[i].count_slot).as_u64();
        // A count from the wire is at most 32 bits wide, so the product cannot wrap.
        std::uint64_t want = count * cuts[i].element_size;
        given = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      }
      std::size_t consumed = def[i].decode_into(rest.subspan(pos, given), item.raw_slots()[i]);
      if (consumed > given) {
        throw DecodeError(fmt::format("field {} consumed more bytes than it was given", def[i].name()));
      }
      pos += consumed;
    }
  } catch (...) {
    item.di_data = Bytes(rest.begin() + static_cast<std::ptrdiff_t>(pos), rest.end());
    throw;
  }
}

// A count and its list resolved to slots of one class.
struct CountSlots {
  std::size_t count;
  std::size_t list;
};

template <std::size_t N>
std::array<CountSlots, N> resolve_counts(const ClassInfo& cls, const std::array<CountFrom, N>& counts) {
  std::array<CountSlots, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = CountSlots{fields::slot(cls, counts[i].count), fields::slot(cls, counts[i].list)};
  }
  return out;
}

// Sets each count from the length of its list, then frames the item generically.
template <std::size_t N>
void encode_counted(BXPDataItem& item, const std::array<CountFrom, N>& counts, const std::array<CountSlots, N>& slots,
                    Bytes& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const Value* held = item.peek(slots[i].list);
    const Value& list = held ? *held : item.get(counts[i].list);
    if (!list.is_list()) {
      throw EncodeError(fmt::format("{}: {} holds {}, not a list", item.class_name(), counts[i].list, kind_name(list)));
    }
    item.raw_slots()[slots[i].count].emplace(static_cast<std::uint64_t>(list.as_list().size()));
  }
  item.base_encode_into(out);
}

constexpr std::array<CountedList, 2> kAcknowledgeLists{{
    {"acknowledged_serials", "num_acknowledged", kSerialSize},
    {"not_acknowledged_serials", "num_not_acknowledged", kSerialSize},
}};
constexpr std::array<CountFrom, 2> kAcknowledgeCounts{{
    {"num_acknowledged", "acknowledged_serials"},
    {"num_not_acknowledged", "not_acknowledged_serials"},
}};

constexpr std::array<CountedList, 1> kMrLists{{
    {"mr_rx_list", "number_of_mr_packets", kMultiRangeRxSize},
}};
constexpr std::array<CountFrom, 1> kMrCounts{{{"number_of_mr_packets", "mr_rx_list"}}};

// num_tags_unowned is filled on encoding only; the reports always take the rest when decoding.
constexpr std::array<CountedList, 1> kOwnershipLists{{
    {"owned_tags", "num_tags_owned", kSerialSize},
}};
constexpr std::array<CountFrom, 2> kOwnershipCounts{{
    {"num_tags_owned", "owned_tags"},
    {"num_tags_unowned", "tag_ownership_reports"},
}};

// The resolved cuts of each class, built once.
const std::vector<Cut>& cuts_for(const ItemClass& cls) {
  static const std::vector<Cut> ack = resolve_cuts(*AcknowledgeListResponse, kAcknowledgeLists);
  static const std::vector<Cut> mr_tx = resolve_cuts(*MrTransmissionV1, kMrLists);
  static const std::vector<Cut> mr_rx = resolve_cuts(*MrReceptionV1, kMrLists);
  static const std::vector<Cut> own = resolve_cuts(*PeriodicSystemOwnershipReport, kOwnershipLists);
  static const std::vector<Cut> own2 = resolve_cuts(*PeriodicSystemOwnershipReportV2, kOwnershipLists);
  if (&cls == &*AcknowledgeListResponse) return ack;
  if (&cls == &*MrTransmissionV1) return mr_tx;
  if (&cls == &*MrReceptionV1) return mr_rx;
  if (&cls == &*PeriodicSystemOwnershipReport) return own;
  if (&cls == &*PeriodicSystemOwnershipReportV2) return own2;
  throw std::logic_error(fmt::format("{} has no counted lists", cls.name()));
}

}  // namespace

namespace codecs {

void encode_acknowledge_list_response(BXPDataItem& item, Bytes& out) {
  static const auto slots = resolve_counts(*AcknowledgeListResponse, kAcknowledgeCounts);
  encode_counted(item, kAcknowledgeCounts, slots, out);
}
void decode_acknowledge_list_response(BXPDataItem& item) { decode_cut(item, cuts_for(item.item_class())); }
void encode_mr_packets(BXPDataItem& item, Bytes& out) {
  static const auto tx = resolve_counts(*MrTransmissionV1, kMrCounts);
  static const auto rx = resolve_counts(*MrReceptionV1, kMrCounts);
  encode_counted(item, kMrCounts, &item.item_class() == &*MrTransmissionV1 ? tx : rx, out);
}
void decode_mr_packets(BXPDataItem& item) { decode_cut(item, cuts_for(item.item_class())); }
void encode_system_ownership_report(BXPDataItem& item, Bytes& out) {
  static const auto v1 = resolve_counts(*PeriodicSystemOwnershipReport, kOwnershipCounts);
  static const auto v2 = resolve_counts(*PeriodicSystemOwnershipReportV2, kOwnershipCounts);
  encode_counted(item, kOwnershipCounts, &item.item_class() == &*PeriodicSystemOwnershipReport ? v1 : v2, out);
}
void decode_system_ownership_report(BXPDataItem& item) { decode_cut(item, cuts_for(item.item_class())); }

// Each record is handed exactly its own bytes: its interface count, read at its fixed offset in
// the record's fixed part, gives its length, and the record is decoded once from those bytes. A
// record that does not fit what is left is an error rather than a shorter record, so a decoded
// record's list always holds as many entries as its count says.
void decode_radar_debug_v5(BXPDataItem& item) {
  const Definition& def = item.definition();
  static const std::size_t position_slot = fields::slot(*RadarDebugV5, "position_data");
  static const std::size_t interfaces_offset = [] {
    const Definition& record = RadarPositionDebugData->definition();
    std::size_t slot = fields::slot(*RadarPositionDebugData, "num_interfaces");
    std::size_t offset = 0;
    for (std::size_t i = 0; i < slot; ++i) offset += record[i].size();
    if (record[slot].size() != 1 || offset >= kPositionFixedSize) {
      throw std::logic_error("RadarPositionDebugData: num_interfaces is not a byte of the fixed part");
    }
    return offset;
  }();
  Bytes storage;
  ByteView rest = item.take_payload(storage);
  std::size_t pos = 0;
  try {
    for (std::size_t i = 0; i < def.size(); ++i) {
      if (i != position_slot) {
        pos += def[i].decode_into(rest.subspan(pos), item.raw_slots()[i]);
        continue;
      }
      List records;
      while (pos < rest.size()) {
        std::size_t left = rest.size() - pos;
        if (left < kPositionFixedSize) {
          throw DecodeError(fmt::format("field {}: record {} needs {} bytes, {} left", def[i].name(), records.size(),
                                        kPositionFixedSize, left));
        }
        std::uint64_t interfaces = rest[pos + interfaces_offset];
        std::uint64_t need = kPositionFixedSize + kInterfaceRecordSize * interfaces;
        if (need > left) {
          throw DecodeError(fmt::format("field {}: record {} with {} interfaces needs {} bytes, {} left", def[i].name(),
                                        records.size(), interfaces, need, left));
        }
        // The record alone, as the list kind would decode its one element from these bytes.
        std::unique_ptr<Object> record = RadarPositionDebugData->new_element();
        std::size_t consumed;
        try {
          consumed = decode_fields(RadarPositionDebugData->definition(),
                                   rest.subspan(pos, static_cast<std::size_t>(need)), record->raw_slots());
        } catch (const DecodeError& e) {
          throw DecodeError(fmt::format("field {}: element 0 ({}): {}", def[i].name(), RadarPositionDebugData->name(),
                                        e.what()));
        }
        if (consumed == 0) {
          throw DecodeError(fmt::format("field {}: record {} consumed no bytes", def[i].name(), records.size()));
        }
        pos += consumed;
        records.emplace_back(std::move(record));
      }
      item.set_slot(i, Value(std::move(records)));
    }
  } catch (...) {
    item.di_data = Bytes(rest.begin() + static_cast<std::ptrdiff_t>(pos), rest.end());
    throw;
  }
}

void encode_execute_device_command_v2(BXPDataItem& item, Bytes& out) {
  static const std::size_t commands_slot = fields::slot(*ExecuteDeviceCommandV2, "commands");
  Value& commands = fields::at(item, commands_slot);
  if (!commands.is_list()) {
    throw EncodeError(fmt::format("{}: commands holds {}, not a list", item.class_name(), kind_name(commands)));
  }
  const std::size_t start = out.size();
  out.resize(start + 4);
  for (Value& element : commands.as_list()) {
    if (!element.is_object() || !dynamic_cast<UWBNetworkCommandItem*>(&element.as_object())) {
      throw EncodeError(fmt::format("{}: commands holds {}, not a command item", item.class_name(),
                                    kind_name(element)));
    }
    element.as<UWBNetworkCommandItem>().encode_into(out, 2);
  }
  item.di_size = out.size() - start - 4;
  if (item.di_size > 0xFFFF) {
    throw EncodeError(fmt::format("{}: payload of {} bytes exceeds 65535", item.class_name(), item.di_size));
  }
  std::uint16_t type = item.type();
  out[start] = static_cast<std::uint8_t>(type);
  out[start + 1] = static_cast<std::uint8_t>(type >> 8);
  out[start + 2] = static_cast<std::uint8_t>(item.di_size);
  out[start + 3] = static_cast<std::uint8_t>(item.di_size >> 8);
}

// Every pass consumes at least the 7 header bytes, so the loop ends; a declared length beyond the
// end gives the last command the bytes there are.
void decode_execute_device_command_v2(BXPDataItem& item) {
  static const std::size_t commands_slot = fields::slot(*ExecuteDeviceCommandV2, "commands");
  CommandRegistry& registry = execute_device_command_v2_cmd_classes();
  Bytes storage;
  ByteView data = item.take_payload(storage);
  item.set_slot(commands_slot, Value(List()));
  List& commands = fields::at(item, commands_slot).as_list();
  std::size_t pos = 0;
  try {
    while (pos < data.size()) {
      std::size_t left = data.size() - pos;
      if (left < kCommandHeaderSize) {
        throw DecodeError(fmt::format("a command header needs {} bytes, {} left", kCommandHeaderSize, left));
      }
      const std::uint8_t* header = data.data() + pos;
      std::uint32_t destination = load_u32(header);
      int code = header[4];
      std::uint16_t length = load_u16(header + 5);
      std::size_t begin = pos + kCommandHeaderSize;
      std::size_t end = std::min(begin + length, data.size());
      const CommandClass& cls = registry.class_for_code(code);
      commands.emplace_back(std::make_unique<UWBNetworkCommandItem>(
          cls, BrixanaSerialNumber::from_u32(destination), length,
          Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end))));
      pos = end;
    }
  } catch (...) {
    item.di_data = Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    throw;
  }
}

std::string execute_device_command_v2_text(const BXPDataItem& item) {
  static const std::size_t commands_slot = fields::slot(*ExecuteDeviceCommandV2, "commands");
  std::string out = fmt::format("0x{:04X}, {}:", item.type(), item.di_size);
  for (const Value& command : fields::get(item, commands_slot).as_list()) {
    out += '\n';
    out += command.text();
  }
  return out;
}

}  // namespace codecs

CommandRegistry& execute_device_command_v2_cmd_classes() {
  static NoDestructor<CommandRegistry> registry;
  return *registry;
}

namespace detail {

namespace {
// The count plus one, in the signedness it is held in.
Value plus_one(const Value& count) {
  if (std::holds_alternative<std::int64_t>(count.storage())) return Value(count.as_i64() + 1);
  return Value(count.as_u64() + 1);
}
}  // namespace

void append_serial(Object& item, std::size_t list_slot, int count_slot, BrixanaSerialNumber serial) {
  List& list = fields::at(item, list_slot).as_list();
  std::optional<Value> raised;
  if (count_slot >= 0) raised = plus_one(fields::get(item, static_cast<std::size_t>(count_slot)));
  list.emplace_back(serial);
  if (raised) item.set_slot(static_cast<std::size_t>(count_slot), std::move(*raised));
}

void append_record(Object& item, std::size_t list_slot, const RecordClass& cls, std::vector<Value> positional) {
  List& list = fields::at(item, list_slot).as_list();
  list.emplace_back(cls.construct(RecordArgs{std::move(positional), {}}));
}

void add_command(BXPDataItem& item, BrixanaSerialNumber destination_group, int type, std::int64_t length, Bytes data) {
  List& commands = fields::at(item, commands_slot(item)).as_list();
  const CommandClass& cls = execute_device_command_v2_cmd_classes().class_for_code(type);
  commands.emplace_back(std::make_unique<UWBNetworkCommandItem>(cls, destination_group, length, std::move(data)));
}

}  // namespace detail

}  // namespace trel::bxp::data_items
