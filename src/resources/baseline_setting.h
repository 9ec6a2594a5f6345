// resources.baseline_setting: read-only REST access to the system's baseline settings
// (models::BaselineSettingModel): the whole collection, and one setting by its key. They belong to
// no network: the routes stand at the root of the API and record no notification.
// Stateless; any thread.
#pragma once

#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view SYSTEM_SETTINGS_DEFAULTS_TAG = "System Settings Defaults";
inline constexpr std::string_view BASELINE_SETTING_FOUND_MESSAGE = "Found baseline setting {}";
inline constexpr std::string_view BASELINE_SETTING_NOT_FOUND_MESSAGE = "Setting not found";
inline constexpr std::string_view BASELINE_SETTINGS_FOUND_MESSAGE = "Found baseline settings";

// Defines methods for the settings resource.
class BaselineSetting : public BackendResource {
 public:
  BaselineSetting();
  bool uses_network_database() const override { return false; }
  // 200 {"baseline_setting": the model's answer, "message", "classification": 4}; 404 {"message",
  // "classification": 1} when the answer is null or empty (false, 0, "", [], {} included).
  Reply get(const Call& call) const;
};

// Defines methods for operating on a list of all settings.
class BaselineSettingList : public BackendResource {
 public:
  BaselineSettingList();
  bool uses_network_database() const override { return false; }
  // 200 {"baseline_settings": the model's answer, "message", "classification": 4}, empty or not.
  Reply get(const Call& call) const;
};

}  // namespace trel::resources
