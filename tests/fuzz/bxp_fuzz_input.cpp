/*
 * Turns raw fuzz bytes into checks that decoding and encoding agree with each other. The first
 * input byte picks the check and the rest is its payload. A check returns an empty string when its
 * rules hold or the input is properly refused, and otherwise a sentence naming the broken rule.
 * Exceptions that a check does not expect are left to escape to the caller.
 */
#include "bxp_fuzz_input.h"

#include <fmt/format.h>

#include "bxp/data_items/internal_data_items.h"
#include "bxp/internal_network_commands.h"
#include "catalogue_fuzz_input.h"
#include "internal_data_item_fuzz_input.h"

namespace trel::bxp::fuzz {
namespace {

// Text forms may fail on values a codec refuses to show; they must never fail otherwise.
void exercise_text(const Object& object) {
  try {
    (void)object.text();
  } catch (const Error&) {
  }
}

UWBNetworkCommandItem make_queue(ByteView payload) {
  return UWBNetworkCommandItem(QueueCommandsV2, BrixanaSerialNumber(0x01020304u),
                               static_cast<std::int64_t>(payload.size()), Bytes(payload.begin(), payload.end()));
}

std::string check_queue(ByteView payload) {
  UWBNetworkCommandItem queue = make_queue(payload);
  try {
    queue.get("commands");
  } catch (const DecodeError& first) {
    // A failed decode leaves the queue as it was: the next read fails the same way.
    try {
      queue.get("commands");
      return "a queue that failed to decode decoded on the second read";
    } catch (const DecodeError& second) {
      if (std::string(first.what()) != second.what()) return "a second decode failed differently";
    }
    if (!queue.cmd_data() || queue.cmd_data()->size() != payload.size()) {
      return "a failed decode changed the payload";
    }
    return "";
  }
  exercise_text(queue);
  std::optional<Bytes> first;
  try {
    first = queue._encode(2);
  } catch (const DecodeError&) {
    return "";  // a queued command's own payload does not decode by its class
  } catch (const EncodeError& e) {
    // Only a payload above 65535 bytes may decode and still fail to encode.
    if (payload.size() > 0xFFFF) return "";
    return fmt::format("a decoded queue failed to encode: {}", e.what());
  }
  if (!first || first->size() < 7) return "the long form is missing its header";
  // Such a queue is not held to the byte comparison below, since its encoding need not read back
  // as the same commands.
  if (!reads_itself_back(queue)) return "";  // a command re-splits its own encoding
  // The long form starts with 7 header bytes; what follows is the payload for a second queue.
  UWBNetworkCommandItem again = make_queue(ByteView(*first).subspan(7));
  std::optional<Bytes> second;
  try {
    second = again._encode(2);
  } catch (const Error& e) {
    return fmt::format("the queue's own encoding failed to decode and encode: {}", e.what());
  }
  if (*first != *second) return "encoding the queue's own encoding gave other bytes";
  if (queue.text() != again.text()) return "the queue's text changed over a round trip";
  return "";
}

std::string check_packet(ByteView datagram) {
  BXP packet;
  try {
    packet = BXP::decode(datagram);
  } catch (const DecodeError&) {
    return "";
  }
  for (const auto& item : packet.data_items()) exercise_text(item);
  Bytes first;
  try {
    first = packet.encode();
  } catch (const Error& e) {
    return fmt::format("a decoded packet failed to encode: {}", e.what());
  }
  Bytes second;
  try {
    // The first encoding may differ from the input, so it is compared with its own round trip and
    // not with the datagram.
    second = BXP::decode(first).encode();
  } catch (const Error& e) {
    return fmt::format("the packet's own encoding failed to decode and encode: {}", e.what());
  }
  if (first != second) return "encoding the packet's own encoding gave other bytes";
  return "";
}

}  // namespace

void load_catalogs() {
  register_internal_network_commands();
  data_items::register_internal_data_items();
}

std::string check_input(ByteView data) {
  if (data.empty()) return "";
  ByteView rest = data.subspan(1);
  switch (data[0] % 6) {
    case 0: return check_queue(rest);
    case 1: return check_packet(rest);
    case 3: return check_catalogue_queue(rest);
    case 4: return check_image_census(rest);
    case 5: return check_catalog_item(rest);
    default: {
      // Selector 2 puts a fixed 8-byte header before the input, so the bytes get past the header
      // without having to spell it. A first byte of 8 ends here too, as 8 % 6 is 2.
      Bytes datagram = {'B', 'X', 'P', BXP::VERSION, 0x2A, 0, 0, 0};
      datagram.insert(datagram.end(), rest.begin(), rest.end());
      return check_packet(datagram);
    }
  }
}

}  // namespace trel::bxp::fuzz
