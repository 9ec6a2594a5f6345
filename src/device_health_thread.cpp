/*
 * Turns one JSON status report into a cleaned device record, then keeps it and passes it on.
 * handle_message drives the path: device_record parses and checks the text, parse_code and
 * error_state turn each LED code into a text, and the finished record goes to data_items and then
 * to the cache keeper. Failures travel as exceptions up to handle_message, which counts them and
 * logs at intervals.
 */
#include "device_health_thread.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cache_keeper_thread.h"
#include "common/errors.h"
#include "common/log.h"
#include "platform/configs.h"

namespace trel {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kLogPeriod = std::chrono::seconds(10);

// True for a number equal to 255, 65535 or 4294967295 (integers and fractional numbers alike).
bool is_all_bits_set(const Json& value) {
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  if (value.is_number_float()) return v == 255.0 || v == 65535.0 || v == 4294967295.0;
  // The JSON parser stores non-negative integers as unsigned; the signed branch below serves
  // values stored as signed by other means.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u == 255 || u == 65535 || u == 4294967295ull;
  }
  const auto i = value.get<std::int64_t>();
  return i == 255 || i == 65535 || i == 4294967295ll;
}

// The low six bits of a base-16 text; only its last digits matter, so any length is taken.
std::uint64_t parse_code(const Json& element) {
  if (!element.is_string()) throw DecodeError("an error_led code is not a text: " + element.dump());
  std::string_view text = element.get_ref<const std::string&>();
  std::string_view digits = text;
  // A bare "0x" is not shortened, so its "x" fails the digit check below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  if (digits.empty()) throw DecodeError("an error_led code is not a base-16 number: \"" + std::string(text) + "\"");
  std::uint64_t low_bits = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw DecodeError("an error_led code is not a base-16 number: \"" + std::string(text) + "\"");
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // Masking at each digit keeps the value from overflowing however long the text is: "0x112"
    // goes 0x1, 0x11, then 0x112 & 0x3F = 0x12.
    low_bits = ((low_bits << 4) | static_cast<std::uint64_t>(digit)) & 0x3F;
  }
  return low_bits;
}

}  // namespace

DeviceHealthThread::DeviceHealthThread(const std::string& trelnet_name)
    : KvSubscriberThread(trelnet_name, "device_health_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

std::string DeviceHealthThread::error_state(std::uint64_t code) {
  std::string colors;
  for (int shift = 0; shift < 6; shift += 2) {
    const std::uint64_t mask = std::uint64_t{3} << shift;
    for (const auto& [letter, value] : COLOR_MASKS) {
      // The test holds when the two bits under the mask equal the letter's value. Putting each
      // letter in front makes the highest pair come first: 0x12 is 01 00 10, which gives "YWB" and
      // so "Under Temperature Error: (YWB)".
      if (((code ^ ~(static_cast<std::uint64_t>(value) << shift)) & mask) == mask) colors.insert(0, letter);
    }
  }
  std::string name = "Error";
  for (const auto& [key, error] : COLORS_TO_ERROR_MAP) {
    if (key == colors) name = std::string(error) + " Error";
  }
  return name + ": (" + colors + ")";
}

Json DeviceHealthThread::device_record(const std::string& message_data) {
  Json record = Json::parse(message_data, nullptr, false);
  if (record.is_discarded() || !record.is_object()) throw DecodeError("a device status report is not a JSON object");
  auto serial = record.find("serial_number");
  if (serial == record.end() || !serial->is_string())
    throw DecodeError("a device status report lacks its serial_number");
  std::string upper = serial->get<std::string>();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  *serial = upper;

  // Keys are gathered first because erasing from the record while walking it would invalidate the
  // iteration.
  std::vector<std::string> dropped;
  for (const auto& [key, value] : record.items()) {
    if (key != "error_led" && key != "serial_number" && is_all_bits_set(value)) dropped.push_back(key);
  }
  for (const std::string& key : dropped) record.erase(key);

  record["error_states"] = Json::array();
  // Looked up only after error_states is added, since adding a key to an ordered object can move
  // its entries and leave an earlier iterator dangling.
  auto leds = record.find("error_led");
  if (leds == record.end() || !leds->is_array()) throw DecodeError("a device status report lacks its error_led list");
  std::vector<std::uint64_t> codes;
  for (const Json& element : *leds) codes.push_back(parse_code(element));
  for (std::uint64_t code : codes) record["error_states"].push_back(error_state(code));
  record.erase("error_led");
  return record;
}

void DeviceHealthThread::handle_message(const std::string& message_data) {
  try {
    Json record = device_record(message_data);
    // Comes after device_record, so a report that fails to parse leaves data_items untouched. A
    // missing keeper is noticed only afterwards, when the record is already kept here.
    update_data_entry("serial_number", record);
    auto keeper = configs::thread_as<CacheKeeperThread>(configs::ThreadSlot::CACHE_KEEPER_THREAD);
    if (!keeper) throw Error("the device data cache is not running");
    keeper->push_data(trelnet_name, record["serial_number"].get<std::string>(), record);
  } catch (const std::exception& e) {
    // Counts unlogged failures too, so the next logged line shows the full total.
    ++failures_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_failure_log_ >= kLogPeriod) {
      last_failure_log_ = now;
      TREL_LOG_WARN(log::get(thread_name()), "{}: device status report passed over ({} so far): {}", trelnet_name,
                    failures_, e.what());
    }
  }
}

}  // namespace trel
