// BaselineSettingModel: the baseline settings of the system (models.baseline_setting): the default
// values of the system settings, kept in the table "baseline_settings" of the template network
// database (BASE_NETWORK_DIR/BASE_NETWORK_FILE + TREL_NETWORK_EXT). They belong to no network.
//
// Both operations are class-level and read the template with a unit of work of their own, then
// give the calling thread its earlier binding back; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace trel::models {

class BaselineSettingModel {
 public:
  BaselineSettingModel() = delete;

  // {"key": key, "value": value} of the setting whose key is exactly `key`, or null when there is
  // none. Throws StorageError when the template cannot be read.
  static nlohmann::ordered_json find(const std::string& key);
  // The array of every baseline setting in that form, in stored order (empty when there is none).
  static nlohmann::ordered_json fetch_all();
};

}  // namespace trel::models
