// RadioSettingsModel: the radio settings of a network (table "uwb_settings", models.radio_settings):
// one row with id 1 holding the channel, pulse repetition frequency, preamble code, preamble
// length and bit rate. The bit rate is stored as text ("6.8Mbps") and exchanged as a number in
// kbit/s (6800). `name` is a plain attribute, not stored.
//
// Records belong to one thread at a time and work in that thread's unit of work (db.h); nothing
// here commits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class RadioSettingsModel : public Record<RadioSettingsModel> {
 public:
  static constexpr std::string_view TABLE = "uwb_settings";

  static constexpr std::string_view DEFAULT_NAME = "";
  static constexpr std::int64_t DEFAULT_CHANNEL = 5;
  static constexpr std::int64_t DEFAULT_PRF = 64;
  static constexpr std::int64_t DEFAULT_PREAMBLE_CODE = 11;
  static constexpr std::int64_t DEFAULT_PREAMBLE_LENGTH = 64;
  static constexpr std::int64_t DEFAULT_BIT_RATE = 6800;
  // Bit-rate number to its stored text.
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 1> BIT_RATE_VALUES{{{6800, "6.8Mbps"}}};

  // A new settings row, not saved. Throws BadRequest for a bit rate that BIT_RATE_VALUES lacks.
  RadioSettingsModel(std::string name, const db::Value& channel, const db::Value& prf, const db::Value& preamble_code,
                     const db::Value& preamble_length, const db::Value& bit_rate);

  db::Value name = std::string(DEFAULT_NAME);  // not stored; "" on a row read from the database
  std::optional<std::int64_t> channel;
  std::optional<std::int64_t> prf;
  std::optional<std::int64_t> preamble_code;
  std::optional<std::int64_t> preamble_length;
  std::optional<std::string> bit_rate;  // the stored text

  // The row with id 1, or nullopt; `name` is not used.
  static std::optional<RadioSettingsModel> find(std::string_view name = "");
  // Sets, for each of "name", "channel", "prf", "preamble_code" and "preamble_length" present in
  // `settings`, that attribute ("name" to the value as given, null included), then "bit_rate"
  // through BIT_RATE_VALUES; other keys are ignored.
  // An unknown bit rate throws BadRequest after the other keys were applied. Not saved.
  void update(const nlohmann::ordered_json& settings);
  // Saves (no commit) the baseline row when the table has no row with id 1.
  static void create_baseline_settings();
  // The JSON forms of every row, in id order.
  static nlohmann::ordered_json fetch_all();
  // {"name", "channel", "prf", "preamble_code", "preamble_length", "bit_rate"}; "bit_rate" is the
  // number whose text is stored (the last match of BIT_RATE_VALUES), 0 for any other text.
  nlohmann::ordered_json json() const;

 protected:
  Columns columns() override;

 private:
  friend class Record<RadioSettingsModel>;
  RadioSettingsModel() = default;
  static std::string bit_rate_text(const db::Value& bit_rate);
};

}  // namespace trel::models
