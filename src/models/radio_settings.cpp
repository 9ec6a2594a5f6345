/*
 * Turns radio settings between the JSON that callers exchange and a stored row. Input values enter
 * through set_field() by column name, while the bit rate passes through bit_rate_text() on the way
 * in and a reverse search of the same table in json() on the way out. Changes stay in the record
 * until save() is called.
 */
#include "models/radio_settings.h"

#include <cmath>

#include "common/text_form.h"

namespace trel::models {

RadioSettingsModel::RadioSettingsModel(std::string name_, const db::Value& channel_, const db::Value& prf_,
                                       const db::Value& preamble_code_, const db::Value& preamble_length_,
                                       const db::Value& bit_rate_)
    : name(std::move(name_)) {
  set_field("channel", channel_);
  set_field("prf", prf_);
  set_field("preamble_code", preamble_code_);
  set_field("preamble_length", preamble_length_);
  bit_rate = bit_rate_text(bit_rate_);
}

// name is left out here, which is what keeps it out of the table.
Columns RadioSettingsModel::columns() {
  Columns c;
  c.add("channel", &channel).add("prf", &prf).add("preamble_code", &preamble_code);
  c.add("preamble_length", &preamble_length).add("bit_rate", &bit_rate);
  return c;
}

// Compares as double, so 6800 and 6800.0 both give "6.8Mbps"; the text "6800", null or a boolean
// is no number and throws like an unlisted rate.
std::string RadioSettingsModel::bit_rate_text(const db::Value& bit_rate) {
  if (bit_rate.is_number()) {
    double number = bit_rate.get<double>();
    for (const auto& [rate, text] : BIT_RATE_VALUES) {
      if (static_cast<double>(rate) == number) return std::string(text);
    }
  }
  throw BadRequest("unknown bit rate " + text::json_dumps(bit_rate));
}

std::optional<RadioSettingsModel> RadioSettingsModel::find(std::string_view /*name*/) { return find_by_id(1); }

void RadioSettingsModel::update(const nlohmann::ordered_json& settings) {
  if (auto it = settings.find("name"); it != settings.end()) {
    name = *it;
  }
  for (const char* key : {"channel", "prf", "preamble_code", "preamble_length"}) {
    if (auto it = settings.find(key); it != settings.end()) set_field(key, *it);
  }
  if (auto it = settings.find("bit_rate"); it != settings.end()) bit_rate = bit_rate_text(*it);
}

void RadioSettingsModel::create_baseline_settings() {
  if (find_by_id(1)) return;
  RadioSettingsModel(std::string(DEFAULT_NAME), DEFAULT_CHANNEL, DEFAULT_PRF, DEFAULT_PREAMBLE_CODE,
                     DEFAULT_PREAMBLE_LENGTH, DEFAULT_BIT_RATE)
      .save();
}

nlohmann::ordered_json RadioSettingsModel::fetch_all() {
  // Starts as an array so that an empty table gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RadioSettingsModel& row : rows()) out.push_back(row.json());
  return out;
}

nlohmann::ordered_json RadioSettingsModel::json() const {
  auto opt = [](const auto& field) { return field ? db::Value(*field) : db::Value(nullptr); };
  // Stays 0 when bit_rate is null or unlisted; update() would reject that 0 with BadRequest if it
  // were passed back.
  std::int64_t rate = 0;
  for (const auto& [number, text] : BIT_RATE_VALUES) {
    if (bit_rate && *bit_rate == text) rate = number;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["channel"] = opt(channel);
  out["prf"] = opt(prf);
  out["preamble_code"] = opt(preamble_code);
  out["preamble_length"] = opt(preamble_length);
  out["bit_rate"] = rate;
  return out;
}

}  // namespace trel::models
