/*
 * Turns network commands between wire bytes and field values, and keeps the table that maps an
 * 8-bit code to its command class. An item holds its raw payload until an unset field is read,
 * then decodes through its class hook or the generic field walk; encoding goes the other way and
 * puts a short or long header in front. The queue command's hooks split one payload into nested
 * items, asking the registry for each item's class. Registration has to run before queues are
 * decoded, because a code not yet filed gets a generated placeholder class.
 */
#include "bxp/internal_network_commands.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace trel::bxp {

// The newline is added first so that one fwrite carries the whole line, which keeps lines from
// different threads from mixing. The flush makes it appear at once even when standard output is a
// pipe.
void write_stdout_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Command classes and items.

CommandClass::CommandClass(std::string_view name, int type, Definition definition, CommandHooks hooks,
                           std::vector<std::string> members)
    : ClassInfo(name, std::move(definition), std::move(members)), type_(type), hooks_(hooks) {
  // The code becomes an index into the registry's 256 entries and one byte on the wire.
  // register_cmd_item does not check it again, so this test is what keeps that index in range.
  if (type < 0 || type > 255) {
    throw std::invalid_argument(fmt::format("command class {}: code {} does not fit 8 bits", name, type));
  }
}

std::unique_ptr<Object> CommandClass::new_element() const {
  return std::make_unique<UWBNetworkCommandItem>(*this, BrixanaSerialNumber(), 0, std::nullopt, 0);
}

const CommandClass& UWBNetworkCommandItem::base_class() {
  // A function-local static is built on first use, so command declarations in other source files
  // can call base_definition() during static initialisation, whatever order those files start in.
  static const NoDestructor<CommandClass> cls("UWBNetworkCommandItem", BASE_TYPE,
                                              Definition{DIVariableLengthBytesAttr("data")});
  return *cls;
}

// cmd_size reads the argument before cmd_data_ takes it by move; this holds because cmd_data_ is
// declared after cmd_size in the class. length may differ from cmd_size: a command cut short can
// announce 10 bytes and hold 6.
UWBNetworkCommandItem::UWBNetworkCommandItem(const CommandClass& cls, BrixanaSerialNumber destination_group,
                                             std::int64_t length, std::optional<Bytes> cmd_data, int indent_depth)
    : Object(cls),
      header_destination_group(destination_group),
      length(length),
      cmd_size(cmd_data ? cmd_data->size() : 0),
      indent_depth(indent_depth),
      cmd_data_(std::move(cmd_data)) {}

void UWBNetworkCommandItem::complete() const {
  if (cmd_data_) {
    decode_now();
    return;
  }
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    // Fills just the unset slots, so values set before the first read survive.
    if (!slots_[i]) slots_[i] = def[i].default_value();
  }
}

// Either path leaves the item unchanged on failure. A hook writes straight into the item, so slots
// and payload are copied first and put back if it throws; the generic walk decodes into a scratch
// vector and moves the values over once all have decoded.
void UWBNetworkCommandItem::decode_now() const {
  if (auto hook = command_class().hooks().decode) {
    auto saved_slots = slots_;
    auto saved_data = cmd_data_;
    try {
      // The hook changes only the slot store and cmd_data, both mutable.
      hook(const_cast<UWBNetworkCommandItem&>(*this));
    } catch (...) {
      restore_slots(std::move(saved_slots));
      cmd_data_ = std::move(saved_data);
      throw;
    }
    return;
  }
  const Definition& def = definition();
  std::vector<std::optional<Value>> scratch(def.size());
  decode_fields(def, cmd_data_ ? ByteView(*cmd_data_) : ByteView(), scratch);
  for (std::size_t i = 0; i < def.size(); ++i) slots_[i] = std::move(scratch[i]);
  // Dropping the payload marks the item as decoded; otherwise a later complete() would decode it
  // again.
  cmd_data_.reset();
}

void UWBNetworkCommandItem::encode_payload(Bytes& out) {
  if (auto hook = command_class().hooks().encode_payload) {
    hook(*this, out);
    return;
  }
  encode_fields(*this, out);
}

// Leaves room for the header, appends the payload, then fills the header in, since the payload
// size is not known earlier. A 3-byte payload adds 5 bytes in the short form and 10 in the long.
// On an exception out is cut back to its old size, so the caller's earlier bytes stay intact.
bool UWBNetworkCommandItem::encode_into(Bytes& out, int length_bytes) {
  const std::size_t start = out.size();
  const std::size_t header = length_bytes == 1 ? 2 : length_bytes == 2 ? 7 : 0;
  out.resize(start + header);
  try {
    encode_payload(out);
  } catch (...) {
    out.resize(start);
    throw;
  }
  cmd_size = out.size() - start - header;
  // With no header form chosen the payload is still encoded, which sets cmd_size and can throw,
  // and is then thrown away.
  if (header == 0) {
    out.resize(start);
    return false;
  }
  const std::size_t limit = length_bytes == 1 ? 0xFF : 0xFFFF;
  if (cmd_size > limit) {
    out.resize(start);
    throw EncodeError(fmt::format("{}: payload of {} bytes does not fit the {} form (at most {})", cmd_name(), cmd_size,
                                  length_bytes == 1 ? "short" : "long", limit));
  }
  // Taken after the payload is appended, because growth of out may move its buffer and leave an
  // earlier pointer dangling.
  std::uint8_t* h = out.data() + start;
  if (length_bytes == 1) {
    h[0] = static_cast<std::uint8_t>(type());
    h[1] = static_cast<std::uint8_t>(cmd_size);
  } else {
    std::uint32_t group = header_destination_group.as_int();
    for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(group >> (8 * i));
    h[4] = static_cast<std::uint8_t>(type());
    // Low byte first: a payload of 300 bytes (0x012C) gives h[5] = 0x2C and h[6] = 0x01.
    h[5] = static_cast<std::uint8_t>(cmd_size);
    h[6] = static_cast<std::uint8_t>(cmd_size >> 8);
  }
  return true;
}

std::optional<Bytes> UWBNetworkCommandItem::_encode(int length_bytes) {
  Bytes out;
  out.reserve(64);
  if (!encode_into(out, length_bytes)) return std::nullopt;
  return out;
}

namespace {
// The test keeps a negative depth from turning into a huge unsigned string length.
std::string indentation(int depth) { return depth > 0 ? std::string(2 * depth, ' ') : std::string(); }
}  // namespace

std::string UWBNetworkCommandItem::base_text() const {
  std::string out = indentation(indent_depth);
  out += header_destination_group.text();
  out += fmt::format(", 0x{:02X}", type());
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    out += ", ";
    out += field_text(def[i], field_value(*this, i));
  }
  return out;
}

// A text hook that wants the standard line must call base_text(); calling text() would enter the
// hook again without end.
std::string UWBNetworkCommandItem::text() const {
  if (auto hook = command_class().hooks().text) return hook(*this);
  return base_text();
}

// ---------------------------------------------------------------------------------------------
// The registry.

void CommandRegistry::register_cmd_item(const CommandClass& cmd_class) {
  std::lock_guard lock(mu_);
  // Stores a pointer, not a copy, so the class must outlive the registry's use of it.
  classes_[static_cast<std::size_t>(cmd_class.type())] = &cmd_class;
}

// Unlike class_for_code, a lookup here never creates a class, and an out-of-range code gives
// nullptr instead of an exception.
const CommandClass* CommandRegistry::find(int code) const {
  if (code < 0 || code > 255) return nullptr;
  std::lock_guard lock(mu_);
  return classes_[static_cast<std::size_t>(code)];
}

// Lookup and creation share one lock, so two threads asking for the same unknown code get the same
// class. Code 200, for example, becomes "Unknown0xC8". generated_ owns it through a pointer, so
// the reference stays valid when that vector grows or when a later registration takes over the
// code.
const CommandClass& CommandRegistry::class_for_code(int code) {
  if (code < 0 || code > 255) {
    throw std::invalid_argument(fmt::format("command code {} does not fit 8 bits", code));
  }
  std::lock_guard lock(mu_);
  const CommandClass*& slot = classes_[static_cast<std::size_t>(code)];
  if (!slot) {
    generated_.push_back(std::make_unique<CommandClass>(fmt::format("Unknown0x{:02X}", code), code,
                                                        UWBNetworkCommandItem::base_definition()));
    slot = generated_.back().get();
  }
  return *slot;
}

std::map<int, const CommandClass*> CommandRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::map<int, const CommandClass*> out;
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    if (classes_[i]) out.emplace(static_cast<int>(i), classes_[i]);
  }
  return out;
}

// Takes no lock itself: snapshot() locks the mutex, which is not recursive, and returns a copy to
// walk. Codes 6 and 114 give "0x06, 0x72"; generated classes are listed too.
std::string CommandRegistry::known_cmd_types() const {
  std::string out;
  for (const auto& [code, cls] : snapshot()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("0x{:02X}", code);
  }
  return out;
}

void CommandRegistry::get_known_cmd_types() const { write_stdout_line(known_cmd_types()); }

CommandRegistry& cmd_classes() {
  static NoDestructor<CommandRegistry> registry;
  return *registry;
}

// ---------------------------------------------------------------------------------------------
// The command queue.

namespace {

// Must equal the last field name in QueueCommandsV2's definition: both queue hooks find the field
// to treat specially by this name.
constexpr std::string_view kCommandsField = "bitfield_and_commands";

// The unsigned little-endian integer of a ChangeDestinationGroup payload, as a serial number. A
// payload whose value needs more than 32 bits names no destination group.
BrixanaSerialNumber destination_from_payload(ByteView payload) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Extra bytes are accepted when zero. Skipping them also keeps the shift below 32 bits, beyond
    // which it would be undefined. Short payloads are zero-extended: 02 01 gives 0x0102, and an
    // empty one gives 0.
    if (i >= 4) {
      if (payload[i] != 0) {
        throw DecodeError(
            fmt::format("ChangeDestinationGroup payload of {} bytes does not fit "
                        "a 32-bit destination group",
                        payload.size()));
      }
      continue;
    }
    value |= static_cast<std::uint32_t>(payload[i]) << (8 * i);
  }
  return BrixanaSerialNumber::from_u32(value);
}

// Decodes the plain fields in order, then splits the last one into the bitfield and the queued
// commands. destination_group and bitfield_length must come before it in the definition, since
// their slots are read while it is handled.
void decode_queue(UWBNetworkCommandItem& queue) {
  const Definition& def = queue.definition();
  // Slots are used directly because the payload is still pending: reading an unset field the
  // normal way would start this decode again.
  auto& slots = queue.raw_slots();
  ByteView rest = queue.cmd_data() ? ByteView(*queue.cmd_data()) : ByteView();
  List commands;
  Bytes bitfield;
  const int group_slot = def.index_of("destination_group");
  const int length_slot = def.index_of("bitfield_length");
  for (std::size_t i = 0; i < def.size(); ++i) {
    if (def[i].name() != kCommandsField) {
      auto [value, n] = def[i]._decode(rest);
      rest = rest.subspan(std::min(n, rest.size()));
      slots[i] = std::move(value);
      continue;
    }
    BrixanaSerialNumber destination = slots[static_cast<std::size_t>(group_slot)]->as_serial();
    // Clamped to the bytes left: an announced length of 4 with 3 bytes remaining takes those 3 and
    // leaves no commands. The bitfield_length slot keeps the announced 4.
    std::size_t bitfield_length = std::min<std::uint64_t>(slots[static_cast<std::size_t>(length_slot)]->as_u64(),
                                                          rest.size());
    bitfield.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(bitfield_length));
    rest = rest.subspan(bitfield_length);
    const int change_group = ChangeDestinationGroup->type();
    CommandRegistry& registry = cmd_classes();
    while (rest.size() >= 2) {
      const int type = rest[0];
      const std::size_t announced = rest[1];
      rest = rest.subspan(2);
      const std::size_t present = std::min(announced, rest.size());
      // A command cut short is reported but kept. With 10 bytes announced and 6 left, the item
      // gets those 6 and a length of 10, and the loop ends because nothing remains.
      if (present < announced) {
        write_stdout_line(fmt::format("Type: 0x{:02X}, Expected data size: {}, Actual data size: {}", type, announced,
                                      present));
      }
      ByteView payload = rest.first(present);
      const CommandClass& cls = registry.class_for_code(type);
      BrixanaSerialNumber item_group = destination;
      // Decoded at once, unlike other commands, because the items after it need the new group. The
      // command itself carries -1 instead of a group.
      if (type == change_group) {
        destination = destination_from_payload(payload);
        item_group = BrixanaSerialNumber(-1);
      }
      // The payload is copied, so the item does not depend on the queue's buffer, which is dropped
      // at the end. Its fields stay undecoded, so a bad one shows up when it is read, not here.
      commands.emplace_back(UWBNetworkCommandItem(cls, item_group, static_cast<std::int64_t>(announced),
                                                  Bytes(payload.begin(), payload.end()), queue.indent_depth + 1));
      rest = rest.subspan(present);
    }
    // The loop stops with at most one byte left, too few for a type and a length. The base then
    // restores the queue's slots and payload.
    if (!rest.empty()) throw DecodeError(std::string(COMMAND_LENGTH_ERROR));
  }
  queue.set("bitfield", Value(std::move(bitfield)));
  queue.set("commands", Value(std::move(commands)));
  // Has to come last, since rest is a view into these bytes.
  queue.set_cmd_data(std::nullopt);
}

// bitfield_length is written from its own field and not derived from the bitfield, so code that
// changes the size of one must set the other too, or the commands will be split at the wrong byte.
void encode_queue_payload(UWBNetworkCommandItem& queue, Bytes& out) {
  for (const auto& attr : queue.definition()) {
    if (attr->name() != kCommandsField) {
      attr->encode_into(queue.get(attr->name()), out);
      continue;
    }
    const Bytes& bitfield = queue.get_bytes("bitfield");
    out.insert(out.end(), bitfield.begin(), bitfield.end());
    for (Value& command : queue.list("commands")) {
      // The short form has no room for a group, so an item's header_destination_group is not sent;
      // ChangeDestinationGroup commands in the list carry the changes. A payload above 255 bytes
      // throws out of the whole queue's encode.
      command.as<UWBNetworkCommandItem>().encode_into(out, 1);
    }
  }
}

// The leading group is the destination_group field, not header_destination_group as in base_text.
// Each command starts a new line and indents itself by its own depth.
std::string queue_text(const UWBNetworkCommandItem& queue) {
  std::string out = indentation(queue.indent_depth);
  out += fmt::format("{}, 0x{:02X}, {}, {}, {}, {}:", queue.get("destination_group").text(), queue.type(),
                     queue.get("delivery_time").text(), queue.get("interface_id").text(),
                     queue.get("bitfield_length").text(), hex(queue.get_bytes("bitfield")));
  for (const Value& command : queue.get_list("commands")) {
    out += '\n';
    out += command.text();
  }
  return out;
}

}  // namespace

const CommandClassDecl QueueCommandsV2{
    "QueueCommandsV2",
    114,
    {DIUInt64Attr("delivery_time"), DIUInt8Attr("interface_id"), DISerialNumberAttr("destination_group"),
     DIUInt8Attr("bitfield_length"), DIVariableLengthBytesAttr("bitfield_and_commands")},
    {.decode = &decode_queue, .encode_payload = &encode_queue_payload, .text = &queue_text},
    {"bitfield", "commands"}};

// In a queue it takes six bytes: 0x84 (132), 0x04, then the four bytes of the group.
const CommandClassDecl ChangeDestinationGroup{"ChangeDestinationGroup", 132, {DISerialNumberAttr("destination_group")}};

// ---------------------------------------------------------------------------------------------
// The module frame.

namespace {

std::vector<const CommandClass*> internal_network_commands_members() {
  std::vector<const CommandClass*> members = {&UWBNetworkCommandItem::base_class(), &*QueueCommandsV2,
                                              &*ChangeDestinationGroup};
  for (CommandFamily family : command_families()) {
    std::vector<const CommandClass*> classes = family();
    members.insert(members.end(), classes.begin(), classes.end());
  }
  return members;
}

}  // namespace

std::vector<CommandModule> command_modules() {
  return {{"internal_network_commands", &internal_network_commands_members}};
}

void register_command_modules(const std::vector<CommandModule>& modules, CommandRegistry& registry) {
  constexpr std::string_view suffix = "network_commands";
  try {
    for (const CommandModule& module : modules) {
      if (!module.name.ends_with(suffix)) continue;
      std::vector<const CommandClass*> members = module.members();
      // The order decides which class wins a shared code, as the last one registered stays. Names
      // compare byte by byte, so capitals sort before small letters; equal names keep their
      // listing order.
      std::stable_sort(members.begin(), members.end(),
                       [](const CommandClass* a, const CommandClass* b) { return a->name() < b->name(); });
      for (const CommandClass* cls : members) registry.register_cmd_item(*cls);
    }
  } catch (const std::exception& e) {
    write_stdout_line(e.what());
  }
}

void register_internal_network_commands() {
  static std::once_flag once;
  // Errors derived from std::exception are caught inside, so the call still counts as done and a
  // partial registration is not tried again.
  std::call_once(once, [] { register_command_modules(command_modules(), cmd_classes()); });
}

}  // namespace trel::bxp
