// OwnedSettingsModel<Derived>: the part that the models of owned settings rows share (the
// parameters of a role, the settings of a device port): rows of the settings table with the
// setting class Derived::SETTING_CLASS whose setting_id is the owning record's id, shown under
// the key Derived::OWNER_ID_KEY.
//
// Rows belong to one thread at a time and work in that thread's unit of work (db.h); nothing here
// commits (the inherited save() writes into the unit of work, the caller commits).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text_form.h"
#include "outside/models/settings.h"

namespace trel::models {

template <class Derived>
class OwnedSettingsModel : public SettingsModel {
 public:
  // The row of that owner with that key (the first the table holds), or nullopt.
  static std::optional<Derived> find(std::int64_t owner_id, const std::string& key) {
    auto row = SettingsModel::first({{"key", key},
                                     {"setting_id", owner_id},
                                     {"setting_class", std::string(Derived::SETTING_CLASS)}});
    if (!row) return std::nullopt;
    return Derived(std::move(*row));
  }

  // {key: value}, and OWNER_ID_KEY: setting_id after it when include_owner_id is true.
  nlohmann::ordered_json json(bool include_owner_id = false) const {
    nlohmann::ordered_json out = SettingsModel::json();
    if (include_owner_id) {
      out[std::string(Derived::OWNER_ID_KEY)] = setting_id ? db::Value(*setting_id) : db::Value(nullptr);
    }
    return out;
  }

  // One map {OWNER_ID_KEY: id, "settings": {key: value, ...}} per owner that has rows, in
  // ascending owner id; a later row of one key wins over an earlier one.
  static nlohmann::ordered_json fetch_all() {
    std::set<std::int64_t> owner_ids;
    for (const SettingsModel& row : SettingsModel::rows()) {
      if (row.setting_id && row.setting_class == Derived::SETTING_CLASS) owner_ids.insert(*row.setting_id);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (std::int64_t owner_id : owner_ids) {
      nlohmann::ordered_json settings = nlohmann::ordered_json::object();
      text::OrderedObjectBuilder members(settings);  // linear in the rows, however many
      for (const SettingsModel& row :
           SettingsModel::rows({{"setting_class", std::string(Derived::SETTING_CLASS)}, {"setting_id", owner_id}})) {
        members.update(row.json());
      }
      out.push_back({{std::string(Derived::OWNER_ID_KEY), owner_id}, {"settings", std::move(settings)}});
    }
    return out;
  }

 protected:
  // A new row of the class, not saved.
  OwnedSettingsModel(std::optional<std::int64_t> owner_id, std::string key, std::optional<std::string> value)
      : SettingsModel(std::move(key), std::move(value), std::string(Derived::SETTING_CLASS), owner_id) {}
  // The owned row that a settings row read from the table is.
  explicit OwnedSettingsModel(SettingsModel row) : SettingsModel(std::move(row)) {}
};

}  // namespace trel::models
