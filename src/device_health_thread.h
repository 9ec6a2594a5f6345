// DeviceHealthThread: the device health worker of one network. It listens on
// "<name>:device_status_channel", where the network process publishes device status messages (one
// JSON object per report and device); the stop text ends it. For each report it upper-cases the
// serial number, drops the fields that hold an all-bits-set value (255, 65535, 4294967295), turns
// the "error_led" codes into "error_states" texts, keeps the record in data_items (read by the
// pending-devices resources) and hands it to the device data cache of CACHE_KEEPER_THREAD.
// A report that cannot be read changes nothing and is logged (rate-limited); the worker goes on.
// Construct with std::make_shared, then start() once; data_items() may be read from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kv_subscriber_thread.h"

namespace trel {

class DeviceHealthThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":device_status_channel";
  // Colour letter to the 2-bit value of one field of an error code, in this order.
  static constexpr std::array<std::pair<std::string_view, int>, 4> COLOR_MASKS = {
      {{"W", 0}, {"Y", 1}, {"B", 2}, {"G", 3}}};
  // Three-letter colour code to error name.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COLORS_TO_ERROR_MAP = {{
      {"WWW", "Transceiver Communication"},
      {"YYW", "Over Temperature"},
      {"WWY", "Too Hot While Charging"},
      {"GWY", "Too Hot to Charge"},
      {"YWB", "Under Temperature"},
      {"WWB", "Too Cold While Charging"},
      {"GWB", "Too Cold To Charge"},
      {"YWW", "Battery Lockout"},
  }};

  // Runs the base constructor with the name, then sets channel to name + CHANNEL_SUFFIX; starts
  // nothing.
  explicit DeviceHealthThread(const std::string& trelnet_name);

  // Applies one status report (see the top of this file). Runs on the worker's thread.
  void handle_message(const std::string& message_data) override;

  // The error state text of one code: "<name> Error: (<colours>)", or "Error: (<colours>)" for a
  // colour code without a name. Only the low six bits count.
  static std::string error_state(std::uint64_t code);

  // The record that a report makes (the steps before it is kept). Throws DecodeError for text that
  // is not a JSON object, a missing or non-text "serial_number", a missing or non-list
  // "error_led", or an element that is not a text of hexadecimal digits (an "0x" opening allowed).
  static nlohmann::ordered_json device_record(const std::string& message_data);

 private:
  std::chrono::steady_clock::time_point last_failure_log_{};
  std::uint64_t failures_ = 0;  // reports passed over; the worker's thread only
};

}  // namespace trel
