// bxp.internal_network_commands: the network command items of the BXP protocol. It holds the base
// of every command, `UWBNetworkCommandItem` (short and long wire forms, lazy field decoding, the
// text form), the command queue `QueueCommandsV2` with the command registry `cmd_classes`, the
// command `ChangeDestinationGroup` that the queue decoder gives its meaning, and the module frame
// that fills the registry when the module is loaded.
//
// The catalogue of commands lives beside this file, one family a file in bxp/commands/*.cpp: each
// family file declares its classes as a table and defines one function returning them, listed in
// bxp/commands/command_families.cpp. A family declares a class as
//
//   const CommandClassDecl ScheduleReception{"ScheduleReception", 6,
//       {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
//        DIUInt32Attr("duration")}};
//   // a class that declares only its code keeps the base's one bytes field `data`:
//   const CommandClassDecl ScheduleAcknowledge{"ScheduleAcknowledge", 32,
//                                              UWBNetworkCommandItem::base_definition()};
//   // a derived element record keeps the base's code 255:
//   const CommandClassDecl ProbabilitiesData{"ProbabilitiesData", UWBNetworkCommandItem::BASE_TYPE,
//       {DIUInt8Attr("probability"), DIUInt32Attr("start_time"), DIUInt32Attr("period")}};
//   // a class with behaviour of its own names hooks and its extra members:
//   const CommandClassDecl LayerOneTest{"LayerOneTest", 96, {...},
//       {.decode = &decode_l1, .encode_payload = &encode_l1, .text = &text_l1}, {"lengths", "delays"}};
//
// Threads: classes and the registry may be used from any thread (the registry has a lock of its
// own, a leaf lock). A command item is a plain value used by one thread at a time; even reading a
// field may change it (lazy decoding).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bxp/bxp.h"

namespace trel::bxp {

class UWBNetworkCommandItem;

// Behaviour a command class may put in place of the base's.
struct CommandHooks {
  // Replaces _decode: consumes cmd_data() into fields and members and sets it to none. It may change
  // only the item's slots (set(), raw_slots()) and its cmd_data; on failure the base restores both.
  void (*decode)(UWBNetworkCommandItem& item) = nullptr;
  // Replaces the payload part of _encode: appends the payload to out. The base writes the headers.
  void (*encode_payload)(UWBNetworkCommandItem& item, Bytes& out) = nullptr;
  // Replaces the text form.
  std::string (*text)(const UWBNetworkCommandItem& item) = nullptr;
};

// A command class: name, 8-bit code (0 to 255), definition, hooks and extra members. Every command
// class derives from `UWBNetworkCommandItem` (the base itself has code 255).
class CommandClass final : public ClassInfo {
 public:
  // Throws std::invalid_argument for a code outside 0 to 255.
  CommandClass(std::string_view name, int type, Definition definition, CommandHooks hooks = {},
               std::vector<std::string> members = {});
  int type() const { return type_; }
  const CommandHooks& hooks() const { return hooks_; }
  // A list element of this class: destination group 0, length 0, no payload, indent depth 0.
  std::unique_ptr<Object> new_element() const override;

 private:
  int type_;
  CommandHooks hooks_;
};

class CommandClassDecl : public NoDestructor<CommandClass> {
 public:
  CommandClassDecl(std::string_view name, int type, Definition definition, CommandHooks hooks = {},
                   std::vector<std::string> members = {})
      : NoDestructor<CommandClass>(name, type, std::move(definition), hooks, std::move(members)) {}
};

// One network command. Wire forms, little-endian:
//   short: type u8, payload length u8, payload            (inside a command queue)
//   long:  destination group u32, type u8, payload length u16, payload   (device-command container)
// An item made with payload bytes decodes nothing until one of its unset fields is read; the first
// such read decodes every field. An item made without payload gives its fields their defaults on
// the first such read.
class UWBNetworkCommandItem : public Object {
 public:
  static constexpr int BASE_TYPE = 255;
  // The class of the base itself: code 255, one variable-length bytes field `data`.
  static const CommandClass& base_class();
  static const Definition& base_definition() { return base_class().definition(); }

  UWBNetworkCommandItem(const CommandClass& cls, BrixanaSerialNumber destination_group, std::int64_t length,
                        std::optional<Bytes> cmd_data = std::nullopt, int indent_depth = 1);
  // The destination group as an integer (0 to 0xFFFFFFFF, or -1); EncodeError for other values.
  template <std::integral T>
  UWBNetworkCommandItem(const CommandClass& cls, T destination_group, std::int64_t length,
                        std::optional<Bytes> cmd_data = std::nullopt, int indent_depth = 1)
      : UWBNetworkCommandItem(cls, BrixanaSerialNumber(destination_group), length, std::move(cmd_data), indent_depth) {}

  const CommandClass& command_class() const { return static_cast<const CommandClass&>(*cls_); }
  // The class's code: what both headers and the text form carry, whatever the fields hold.
  int type() const { return command_class().type(); }
  // The name of the item's class.
  const std::string& cmd_name() const { return class_name(); }

  // Members set by the constructor.
  int header_sequence = 0;                       // read by nothing
  BrixanaSerialNumber header_destination_group;  // written by the long form, shown first in text
  std::int64_t length = 0;                       // the length its carrier's header announced
  std::size_t cmd_size = 0;                      // payload size; set anew by every encode
  int indent_depth = 1;                          // two spaces per level open the text form

  // The payload bytes not decoded yet (none once decoded, or when made without payload).
  const std::optional<Bytes>& cmd_data() const { return cmd_data_; }
  void set_cmd_data(std::optional<Bytes> data) { cmd_data_ = std::move(data); }

  // Decodes cmd_data into the fields (class hook or the generic walk). On failure the item is left
  // as it was (payload kept), so every later read fails the same way.
  void _decode() { decode_now(); }
  // The short form (length_bytes 1), the long form (2), or nothing for any other value (cmd_size
  // is set in every case). EncodeError when the payload exceeds 255 (short) or 65535 (long) bytes
  // or a field does not fit.
  std::optional<Bytes> _encode(int length_bytes = 1);
  // Appends the wire form to out; returns false and appends nothing for another length_bytes.
  bool encode_into(Bytes& out, int length_bytes);
  // Appends the payload alone (class hook or the fields in definition order).
  void encode_payload(Bytes& out);

  // One line: indentation, the destination group's text, ", 0x{type:02X}", then ", " and each
  // field's text (class hook replaces it).
  std::string text() const override;
  std::string base_text() const;

  std::unique_ptr<Object> clone() const override { return std::make_unique<UWBNetworkCommandItem>(*this); }

 protected:
  void complete() const override;

 private:
  void decode_now() const;

  mutable std::optional<Bytes> cmd_data_;
};

// A map from command code to command class that makes a class "Unknown0x{:02X}" for a code it
// lacks. Thread-safe: each lookup, registration and generation is one step under its own lock.
class CommandRegistry {
 public:
  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Files the class under its code, replacing the class held for that code.
  void register_cmd_item(const CommandClass& cmd_class);
  // The class held for a code, or nullptr.
  const CommandClass* find(int code) const;
  // The class held for a code (0 to 255); when there is none, a new class "Unknown0x{:02X}" with
  // that code and the base definition is made, filed and returned. One generated class per code.
  const CommandClass& class_for_code(int code);
  // The registry's contents, code to class.
  std::map<int, const CommandClass*> snapshot() const;
  // The codes held, ascending, each "0x{:02X}", joined by ", " (empty for an empty registry).
  std::string known_cmd_types() const;
  // Writes known_cmd_types() as one line to standard output.
  void get_known_cmd_types() const;

 private:
  mutable std::mutex mu_;
  std::array<const CommandClass*, 256> classes_{};
  std::vector<std::unique_ptr<CommandClass>> generated_;
};

// The command queue: code 114; definition delivery_time u64, interface_id u8, destination_group
// serial, bitfield_length u8, bitfield_and_commands bytes; members `bitfield` (the first
// bitfield_length bytes of the last field) and `commands` (the queued items, short form, each with
// indent depth one more than the queue's). Inside a queue a ChangeDestinationGroup command (132)
// sets the destination group of the commands after it.
extern const CommandClassDecl QueueCommandsV2;
// Code 132; one field, destination_group serial.
extern const CommandClassDecl ChangeDestinationGroup;

// The registry `cmd_classes` of QueueCommandsV2: one per process, empty until
// register_internal_network_commands() runs.
CommandRegistry& cmd_classes();

// The text "Command Length Error" of a queue that ends one byte after its last whole command.
inline constexpr std::string_view COMMAND_LENGTH_ERROR = "Command Length Error";

// ---------------------------------------------------------------------------------------------
// The command module frame. Every command module is compiled in; loading the module registers the
// classes of each module whose name ends in "network_commands", in module order and, within a
// module, in the code-point order of the class names, so a later registration of a code replaces
// an earlier one (code 255 ends with the base, which sorts after the derived element records).

// A catalogue family: returns the command classes of one bxp/commands/*.cpp file.
using CommandFamily = std::vector<const CommandClass*> (*)();
// The families compiled into this module (bxp/commands/command_families.cpp).
std::vector<CommandFamily> command_families();

struct CommandModule {
  std::string_view name;                          // the module's name, e.g. "internal_network_commands"
  std::vector<const CommandClass*> (*members)();  // every command class the module holds
};

// The command modules compiled into the service, in listing order.
std::vector<CommandModule> command_modules();

// Registers the classes of the modules as above. One guard covers it all: the first error ends
// the registration and its message is written as one line to standard output; registrations made
// before stay.
void register_command_modules(const std::vector<CommandModule>& modules, CommandRegistry& registry);

// Loads this module: registers the compiled-in command modules into cmd_classes(), once per
// process. Idempotent and thread-safe; every user of the registry calls it first.
void register_internal_network_commands();

// Writes one diagnostic line to standard output (the codec's lines are not log records).
void write_stdout_line(std::string_view line);

}  // namespace trel::bxp
