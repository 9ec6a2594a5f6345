/*
 * Decodes a payload as a command queue and walks its commands depth first, holding each one to the
 * encoding and text properties. The queue's command list is read first, then check_nested hands
 * each command to check_command, which calls check_nested again for a queue inside the queue. An
 * Outcome travels back up: a failure stops the walk, while an undecoded or unstable command only
 * spares the queues around it the later checks. The census check and reads_itself_back are
 * separate entries; the latter shares the per-command stability rule.
 */
#include "catalogue_fuzz_input.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bxp/internal_network_commands.h"
#include "data_items/image_census.h"
#include "outside/bxp.h"

namespace trel::bxp::fuzz {
namespace {

struct Outcome {
  std::string failure;  // a violated property, or ""
  bool decoded = true;  // every field of the command (and of commands inside it) decoded
  bool stable = true;   // the command reads its own encoding back to the same bytes
};

// Reads every field and member of the item; false when the payload does not decode by its class.
bool read_all(const UWBNetworkCommandItem& item) {
  try {
    // Fields are read by name because a get may be what decodes them; errors other than
    // DecodeError pass through to the caller.
    for (std::size_t i = 0; i < item.cls().slot_count(); ++i) (void)item.get(item.cls().slot_name(i));
  } catch (const DecodeError&) {
    return false;
  }
  return true;
}

// Declared ahead because check_nested and check_command call each other.
Outcome check_command(UWBNetworkCommandItem& item);

// The commands inside a decoded queue item.
Outcome check_nested(UWBNetworkCommandItem& queue) {
  Outcome out;
  for (Value& v : queue.list("commands")) {
    Outcome inner = check_command(v.as<UWBNetworkCommandItem>());
    if (!inner.failure.empty()) return inner;
    // One undecoded or unstable command marks the whole queue so, and later good ones cannot reset
    // it.
    out.decoded = out.decoded && inner.decoded;
    out.stable = out.stable && inner.stable;
  }
  return out;
}

// Whether decoding the item's own encoding must give the item back (commands inside not counted).
bool reads_own_fields_back(const UWBNetworkCommandItem& item) {
  const std::string& name = item.cmd_name();
  if (name == "LayerOneTest") {
    // The size part must count two for each length: 6 with three lengths is stable, 7 with three
    // is not.
    return item.get("length_pattern_size").as_u64() == 2 * item.get_list("lengths").size();
  }
  if (name == "QueueCommandsV2") {
    return item.get("bitfield_length").as_u64() == item.get_bytes("bitfield").size();
  }
  // A class with its own decode hook is not relied on to read its encoding back, apart from the
  // two handled by name above.
  return !item.command_class().hooks().decode;
}

Outcome check_command(UWBNetworkCommandItem& item) {
  Outcome out;
  const CommandClass* registered = cmd_classes().find(item.type());
  // Compares addresses, so an equal but separate class object counts as a failure.
  if (registered != &item.command_class()) {
    out.failure = fmt::format("a queued {} is not of the class registered for 0x{:02X}", item.cmd_name(), item.type());
    return out;
  }
  // Taken before any field is read, with 0 for an absent payload; the growth check below compares
  // against it.
  const std::size_t received = item.cmd_data() ? item.cmd_data()->size() : 0;
  if (!read_all(item)) {
    out.decoded = false;
    return out;
  }
  if (item.cmd_name() == "QueueCommandsV2") {
    out = check_nested(item);
    // A queue with an undecoded command inside stops here without a failure, before its text or
    // encoding is asked for.
    if (!out.failure.empty() || !out.decoded) return out;
  }
  try {
    (void)item.text();
  } catch (const Error& e) {
    out.failure = fmt::format("a decoded {} failed to show: {}", item.cmd_name(), e.what());
    return out;
  }
  std::optional<Bytes> wire;
  try {
    wire = item._encode(1);
  } catch (const Error& e) {
    out.failure = fmt::format("a decoded {} failed to encode: {}", item.cmd_name(), e.what());
    return out;
  }
  // The short form is a type byte, a length byte and the payload, so 5 bytes in all need a length
  // byte of 3. The size test comes before the indexing and keeps the later size() - 2 from
  // wrapping.
  if (!wire || wire->size() < 2 || (*wire)[0] != item.type() || (*wire)[1] != wire->size() - 2) {
    out.failure = fmt::format("{}: short form header wrong", item.cmd_name());
    return out;
  }
  if (wire->size() - 2 > received) {
    out.failure = fmt::format("{}: {} payload bytes re-encoded as {}", item.cmd_name(), received, wire->size() - 2);
    return out;
  }
  out.stable = out.stable && reads_own_fields_back(item);
  if (!out.stable) return out;
  // Rebuilt from the payload after the two header bytes, with the same group and indent depth so
  // that the two texts can be compared.
  UWBNetworkCommandItem back(item.command_class(), item.header_destination_group,
                             static_cast<std::int64_t>(wire->size() - 2), Bytes(wire->begin() + 2, wire->end()),
                             item.indent_depth);
  if (!read_all(back)) {
    out.failure = fmt::format("{}: its own encoding does not decode", item.cmd_name());
    return out;
  }
  if (back._encode(1) != wire) {
    out.failure = fmt::format("{}: its own encoding encodes to other bytes", item.cmd_name());
    return out;
  }
  if (back.text() != item.text()) out.failure = fmt::format("{}: text changed over a round trip", item.cmd_name());
  return out;
}

}  // namespace

bool reads_itself_back(const UWBNetworkCommandItem& queue) {
  for (const Value& v : queue.get_list("commands")) {
    const auto& item = v.as<UWBNetworkCommandItem>();
    if (!reads_own_fields_back(item)) return false;
    if (item.cmd_name() == "QueueCommandsV2" && !reads_itself_back(item)) return false;
  }
  return true;
}

std::string check_catalogue_queue(ByteView payload) {
  register_internal_network_commands();
  UWBNetworkCommandItem queue(QueueCommandsV2, BrixanaSerialNumber(0x01020304u),
                              static_cast<std::int64_t>(payload.size()), Bytes(payload.begin(), payload.end()));
  try {
    (void)queue.get("commands");
  } catch (const DecodeError&) {
    return "";
  }
  // Only a violated property is reported; undecoded and unstable commands are acceptable results.
  return check_nested(queue).failure;
}

std::string check_image_census(ByteView payload) {
  const std::vector<std::uint8_t> data(payload.begin(), payload.end());
  auto packet = std::make_shared<BxpPacket>();
  std::unique_ptr<data_items::ImageCensus> item;
  try {
    item = std::make_unique<data_items::ImageCensus>(data_items::ImageCensus::TYPE, static_cast<int>(data.size()), data,
                                                     packet);
  } catch (const DecodeError&) {
    return "";  // too short, or a record version that is not UTF-8
  }
  if (data.size() < data_items::ImageCensus::IMAGE_RUNNING_END) return "a census under 97 bytes decoded";
  // A partial record at the end is not counted: 213 bytes give (213 - 97) / 53 = 2 records, with
  // 10 bytes left over.
  if (item->images.size() != (data.size() - 97) / 53) return "the census did not hold every whole record";
  if (item->manufacturer.size() > 64 || item->product.size() > 32) return "a census text outgrew its field";
  for (const auto& image : item->images) {
    if (image.version.size() != 32) return "a record version lost or gained bytes";
  }
  const std::string text = item->text();
  if (!text.starts_with(" (8009) Image Census [")) return "the census text lost its opening";
  return "";
}

}  // namespace trel::bxp::fuzz
