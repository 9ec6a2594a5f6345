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
#include <utility>

#include "models/owned_settings.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"

namespace trel::models {

class PortSettingsModel : public OwnedSettingsModel<PortSettingsModel> {
 public:
  static constexpr std::string_view SETTING_CLASS = InterfaceModel::SETTING_CLASS;
  // The key of the port's id in json(true) and fetch_all().
  static constexpr std::string_view OWNER_ID_KEY = "interface_id";

  // A new setting row of class "interface", not saved.
  explicit PortSettingsModel(std::optional<std::int64_t> interface_id = std::nullopt, std::string key = "",
                             std::optional<std::string> value = std::string());
  // The port setting that a settings row read from the table is.
  explicit PortSettingsModel(SettingsModel row) : OwnedSettingsModel(std::move(row)) {}

  // Also find(interface_id, key), json(include_interface_id) and fetch_all() (OwnedSettingsModel).

  // The key of this setting in network trelnet_name's store:
  // trelnet_name:devices:<serial number>:interfaces:<identifier>:settings:<key>; nullopt when the
  // row's port or the port's device does not exist. Nothing is written.
  std::optional<std::string> entry_key(std::string_view trelnet_name) const;
};

}  // namespace trel::models
