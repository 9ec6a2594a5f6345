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
#include <utility>

#include "models/owned_settings.h"
#include "outside/models/settings.h"

namespace trel::models {

class RoleParamsModel : public OwnedSettingsModel<RoleParamsModel> {
 public:
  static constexpr std::string_view SETTING_CLASS = "role";
  // The key of the role's id in json(true) and fetch_all().
  static constexpr std::string_view OWNER_ID_KEY = "role_id";

  // A new parameter row of class "role", not saved.
  explicit RoleParamsModel(std::optional<std::int64_t> role_id = std::nullopt, std::string key = "",
                           std::optional<std::string> value = std::string());
  // The parameter row that a settings row read from the table is.
  explicit RoleParamsModel(SettingsModel row) : OwnedSettingsModel(std::move(row)) {}

  // Also find(role_id, key), json(include_role_id) and fetch_all() (OwnedSettingsModel).
};

}  // namespace trel::models
