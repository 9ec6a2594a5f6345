/*
 * Maps device rows to records and JSON, and copies a network's devices into the key-value store.
 * The copy walks from each device to its ports, then to each port's settings and role, extending
 * the key prefix at each level. It reads the database bound to the calling thread, so the caller
 * must have bound the one that belongs to the named network.
 */
#include "outside/models/device.h"

#include "common/text_form.h"
#include "kv_handler.h"
#include "models/port_role.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"

namespace trel::models {

DeviceModel::DeviceModel(std::string serial_number_, bool is_enabled_)
    : serial_number(std::move(serial_number_)), is_enabled(is_enabled_) {}

Columns DeviceModel::columns() {
  Columns c;
  c.add("serial_number", &serial_number).add("is_enabled", &is_enabled);
  return c;
}

std::optional<DeviceModel> DeviceModel::find(std::int64_t id) { return find_by_id(id); }

std::optional<DeviceModel> DeviceModel::find(const std::string& serial_number) {
  return first({{"serial_number", serial_number}});
}

std::string DeviceModel::format_serial_number_helper(const std::string& serial_number) { return serial_number; }

nlohmann::ordered_json DeviceModel::fetch_all() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DeviceModel& device : rows()) out.push_back(device.json());
  return out;
}

nlohmann::ordered_json DeviceModel::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id ? db::Value(*id) : db::Value(nullptr);
  out["serial_number"] = serial_number ? db::Value(*serial_number) : db::Value(nullptr);
  out["is_enabled"] = is_enabled;
  out["disabled"] = !is_enabled;
  return out;
}

void DeviceModel::add_all_to_redis(std::string_view trelnet_name) {
  const std::string devices_key = table_key(trelnet_name);
  for (const DeviceModel& device : rows()) {
    const std::string serial = format_serial_number_helper(device.serial_number.value_or(""));
    // For a network "n" and serial "01:01:0101" the prefix is "n:devices:01:01:0101", with the
    // ports below it under ":interfaces".
    const std::string device_key = devices_key + ":" + serial;
    KvHandler::add_to_ids(devices_key, serial);
    KvHandler::add_key_helper(device_key, "id", KvValue(device.id));
    KvHandler::add_key_helper(device_key, "is_enabled", KvValue(device.is_enabled ? 1 : 0));
    // Ports are found by the device's record id, so a device without one gets only its own keys.
    if (!device.id) continue;
    const std::string ports_key = device_key + ":" + std::string(InterfaceModel::TABLE);
    for (const InterfaceModel& port : InterfaceModel::for_device(*device.id)) {
      // The identifier, not the record id, names the port's keys, so ports of one device with the
      // same identifier share a prefix.
      const std::string identifier = text::py_str(port.identifier ? db::Value(*port.identifier) : db::Value(nullptr));
      const std::string port_key = ports_key + ":" + identifier;
      KvHandler::add_to_ids(ports_key, identifier);
      // Needs a name of its own: items() only refers to the object, and a temporary could be gone
      // before the loop runs.
      const nlohmann::ordered_json port_json = port.json();
      for (const auto& [column, value] : port_json.items()) {
        if (column != "id" && column != "device_id") KvHandler::add_key_helper(port_key, column, KvValue(value));
      }
      if (port.id) {
        // Both filters are needed, since the setting id says which port only within the class of
        // port settings.
        for (const SettingsModel& setting :
             SettingsModel::rows({{"setting_class", std::string(InterfaceModel::SETTING_CLASS)},
                                  {"setting_id", *port.id}})) {
          KvHandler::add_key_helper(port_key + ":" + std::string(SettingsModel::TABLE), setting.key,
                                    KvValue(setting.value));
        }
      }
      if (port.role_id) {
        // A role id that matches no role is passed over, and the port's other keys stay written.
        if (auto role = PortRoleModel::find(*port.role_id)) {
          PortRoleModel::add_all_specified_to_redis(port_key, nlohmann::ordered_json::array({role->json()}));
        }
      }
    }
  }
}

}  // namespace trel::models
