// PortSettingsModel: the key/value settings of the device ports of a network
// (models.port_settings): rows of the settings table with the setting class "interface" whose
// setting_id is the port's record id.
//
// Rows belong to one thread at a time and work in that thread's unit of work (db.h); nothing here
// commits (the inherited save() writes into the unit of work, the caller commits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/interface.h"
#include "outside/models/settings.h"

namespace trel::models {

class PortSettingsModel : public SettingsModel {
 public:
  static constexpr std::string_view SETTING_CLASS = InterfaceModel::SETTING_CLASS;

  // A new setting row of class "interface", not saved.
  explicit PortSettingsModel(std::optional<std::int64_t> interface_id = std::nullopt, std::string key = "",
                             std::optional<std::string> value = std::string());
  // The port setting that a settings row read from the table is.
  explicit PortSettingsModel(SettingsModel row) : SettingsModel(std::move(row)) {}

  // The "interface" row of that port with that key (the first the table holds), or nullopt.
  static std::optional<PortSettingsModel> find(std::int64_t interface_id, const std::string& key);
  // {key: value}, and "interface_id": setting_id after it when include_interface_id is true.
  nlohmann::ordered_json json(bool include_interface_id = false) const;
  // One map {"interface_id": id, "settings": {key: value, ...}} per port that has settings, in
  // ascending port id; a later row of one key wins over an earlier one.
  static nlohmann::ordered_json fetch_all();
  // The key of this setting in network trelnet_name's store:
  // trelnet_name:devices:<serial number>:interfaces:<identifier>:settings:<key>; nullopt when the
  // row's port or the port's device does not exist. Nothing is written.
  std::optional<std::string> entry_key(std::string_view trelnet_name) const;
};

}  // namespace trel::models
