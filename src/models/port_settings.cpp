#include "models/port_settings.h"

#include <set>

#include "common/text_form.h"
#include "outside/models/device.h"
#include "outside/models/interface.h"

namespace trel::models {

PortSettingsModel::PortSettingsModel(std::optional<std::int64_t> interface_id, std::string key,
                                     std::optional<std::string> value)
    : SettingsModel(std::move(key), std::move(value), std::string(SETTING_CLASS), interface_id) {}

std::optional<PortSettingsModel> PortSettingsModel::find(std::int64_t interface_id, const std::string& key) {
  auto row =
      SettingsModel::first({{"key", key}, {"setting_id", interface_id}, {"setting_class", std::string(SETTING_CLASS)}});
  if (!row) return std::nullopt;
  return PortSettingsModel(std::move(*row));
}

nlohmann::ordered_json PortSettingsModel::json(bool include_interface_id) const {
  nlohmann::ordered_json out = SettingsModel::json();
  if (include_interface_id) out["interface_id"] = setting_id ? db::Value(*setting_id) : db::Value(nullptr);
  return out;
}

nlohmann::ordered_json PortSettingsModel::fetch_all() {
  std::set<std::int64_t> port_ids;
  for (const SettingsModel& row : SettingsModel::rows()) {
    if (row.setting_id && row.setting_class == SETTING_CLASS) port_ids.insert(*row.setting_id);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::int64_t port_id : port_ids) {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    text::OrderedObjectBuilder members(settings);  // linear in the rows, however many
    for (SettingsModel& row :
         SettingsModel::rows({{"setting_class", std::string(SETTING_CLASS)}, {"setting_id", port_id}})) {
      members.update(PortSettingsModel(std::move(row)).json());
    }
    out.push_back({{"interface_id", port_id}, {"settings", std::move(settings)}});
  }
  return out;
}

std::optional<std::string> PortSettingsModel::entry_key(std::string_view trelnet_name) const {
  if (!setting_id) return std::nullopt;
  auto port = InterfaceModel::find(*setting_id);
  if (!port || !port->device_id) return std::nullopt;
  auto device = DeviceModel::find(*port->device_id);
  if (!device) return std::nullopt;
  std::string key(trelnet_name);
  key += ":" + std::string(DeviceModel::TABLE);
  key += ":" + DeviceModel::format_serial_number_helper(device->serial_number.value_or(""));
  key += ":" + std::string(InterfaceModel::TABLE);
  key += ":" + text::py_str(port->identifier ? db::Value(*port->identifier) : db::Value(nullptr));
  key += ":" + std::string(SettingsModel::TABLE);
  key += ":" + this->key;
  return key;
}

}  // namespace trel::models
