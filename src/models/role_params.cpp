#include "models/role_params.h"

#include <set>

#include "common/text_form.h"

namespace trel::models {

RoleParamsModel::RoleParamsModel(std::optional<std::int64_t> role_id, std::string key, std::optional<std::string> value)
    : SettingsModel(std::move(key), std::move(value), std::string(SETTING_CLASS), role_id) {}

std::optional<RoleParamsModel> RoleParamsModel::find(std::int64_t role_id, const std::string& key) {
  auto row =
      SettingsModel::first({{"key", key}, {"setting_id", role_id}, {"setting_class", std::string(SETTING_CLASS)}});
  if (!row) return std::nullopt;
  return RoleParamsModel(std::move(*row));
}

nlohmann::ordered_json RoleParamsModel::json(bool include_role_id) const {
  nlohmann::ordered_json out = SettingsModel::json();
  if (include_role_id) out["role_id"] = setting_id ? db::Value(*setting_id) : db::Value(nullptr);
  return out;
}

nlohmann::ordered_json RoleParamsModel::fetch_all() {
  std::set<std::int64_t> role_ids;
  for (const SettingsModel& row : SettingsModel::rows()) {
    if (row.setting_id && row.setting_class == SETTING_CLASS) role_ids.insert(*row.setting_id);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::int64_t role_id : role_ids) {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    text::OrderedObjectBuilder members(settings);  // linear in the rows, however many
    for (SettingsModel& row :
         SettingsModel::rows({{"setting_class", std::string(SETTING_CLASS)}, {"setting_id", role_id}})) {
      members.update(RoleParamsModel(std::move(row)).json());
    }
    out.push_back({{"role_id", role_id}, {"settings", std::move(settings)}});
  }
  return out;
}

}  // namespace trel::models
