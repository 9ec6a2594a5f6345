// RoleParamsModel: the key/value parameters of the roles of a network (models.role_params): rows
// of the settings table with the setting class "role" whose setting_id is the role's id.
//
// Rows belong to one thread at a time and work in that thread's unit of work (db.h); nothing here
// commits (the inherited save() writes into the unit of work, the caller commits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/settings.h"

namespace trel::models {

class RoleParamsModel : public SettingsModel {
 public:
  static constexpr std::string_view SETTING_CLASS = "role";

  // A new parameter row of class "role", not saved.
  explicit RoleParamsModel(std::optional<std::int64_t> role_id = std::nullopt, std::string key = "",
                           std::optional<std::string> value = std::string());
  // The parameter row that a settings row read from the table is.
  explicit RoleParamsModel(SettingsModel row) : SettingsModel(std::move(row)) {}

  // The "role" row of that role with that key (the first the table holds), or nullopt.
  static std::optional<RoleParamsModel> find(std::int64_t role_id, const std::string& key);
  // {key: value}, and "role_id": setting_id after it when include_role_id is true.
  nlohmann::ordered_json json(bool include_role_id = false) const;
  // One map {"role_id": id, "settings": {key: value, ...}} per role that has parameters, in
  // ascending role id; a later row of one key wins over an earlier one.
  static nlohmann::ordered_json fetch_all();
};

}  // namespace trel::models
