// Layer-one test patterns: two runs of little-endian integers in one variable-length field.
#include "bxp/commands/internal/layer_one_test.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace trel::bxp {
namespace {

// Decode and encode compare each field name with this one to find the field they split by hand;
// the other fields go through their own codec. It has to equal the name in the class declaration,
// otherwise no field is split and both lists stay empty.
constexpr std::string_view kPatterns = "length_and_delay_patterns";

// The whole `width`-byte groups of `bytes`, little-endian, from the front.
List little_endian_run(ByteView bytes, std::size_t width) {
  List out;
  // A trailing partial group fails this test and is dropped: 5 bytes at width 2 give two values.
  for (std::size_t pos = 0; pos + width <= bytes.size(); pos += width) {
    std::uint64_t v = 0;
    // Widened before the shift, so no high bits are lost; bytes 34 12 give 0x1234.
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[pos + i]} << (8 * i);
    out.emplace_back(v);
  }
  return out;
}

void append_run(const UWBNetworkCommandItem& item, std::string_view member, std::size_t width, Bytes& out) {
  const std::uint64_t max = width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (const Value& v : item.get_list(member)) {
    // The range check comes before as_u64(), so -1 ends in an EncodeError naming the member, not
    // in a ValueTypeError.
    if (!v.is_int() || !v.int_within(0, max)) {
      throw EncodeError(fmt::format("LayerOneTest: {} element {} does not fit {} bits", member, v.text(), 8 * width));
    }
    const std::uint64_t n = v.as_u64();
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
}

std::string joined(const List& values) {
  std::string out;
  for (const Value& v : values) {
    if (!out.empty()) out += ", ";
    out += v.text();
  }
  return out;
}

}  // namespace

void decode_layer_one_test(UWBNetworkCommandItem& item) {
  item.set("lengths", List{});
  item.set("delays", List{});
  const Definition& def = item.definition();
  ByteView rest = item.cmd_data() ? ByteView(*item.cmd_data()) : ByteView();
  std::uint64_t length_pattern_size = 0;
  for (const auto& attr : def) {
    if (attr->name() != kPatterns) {
      auto [value, n] = attr->_decode(rest);
      // Clamped because subspan() past the end is undefined.
      rest = rest.subspan(std::min(n, rest.size()));
      // This field has to precede the patterns in the definition; while the size is still 0, all
      // pattern bytes are read as delays.
      if (attr->name() == "length_pattern_size") length_pattern_size = value.as_u64();
      item.set(attr->name(), std::move(value));
      continue;
    }
    // With 12 bytes left, a size of 4 gives two lengths and two delays; a size of 20 is cut to 12
    // and gives six lengths and no delays.
    const std::size_t split = static_cast<std::size_t>(std::min<std::uint64_t>(length_pattern_size, rest.size()));
    item.set("lengths", little_endian_run(rest.first(split), 2));
    item.set("delays", little_endian_run(rest.subspan(split), 4));
    rest = {};
  }
  // Dropped only after every field has decoded, so an exception leaves the raw bytes on the item.
  item.set_cmd_data(std::nullopt);
}

void encode_layer_one_test_payload(UWBNetworkCommandItem& item, Bytes& out) {
  const std::size_t start = out.size();
  try {
    for (const auto& attr : item.definition()) {
      if (attr->name() != kPatterns) {
        attr->encode_into(item.get(attr->name()), out);
        continue;
      }
      append_run(item, "lengths", 2, out);
      append_run(item, "delays", 4, out);
    }
  } catch (...) {
    // Removes the partly written payload while keeping what the caller already had in the buffer.
    out.resize(start);
    throw;
  }
}

std::string layer_one_test_text(const UWBNetworkCommandItem& item) {
  return fmt::format("{}, 0x{:02X}, {}, {}, {}, {}, [{}], [{}]", item.header_destination_group.text(), item.type(),
                     item.get("repeat_count").text(), item.get("delay_pattern_size").text(),
                     item.get("length_pattern_size").text(), item.get("command").text(),
                     joined(item.get_list("lengths")), joined(item.get_list("delays")));
}

}  // namespace trel::bxp
