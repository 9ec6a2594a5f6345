/*
 * Builds one port's setting rows and derives the store key of such a row by following its
 * setting_id to the port and from there to the device.
 */
#include "models/port_settings.h"

#include "common/text_form.h"
#include "outside/models/device.h"
#include "outside/models/interface.h"

namespace trel::models {

PortSettingsModel::PortSettingsModel(std::optional<std::int64_t> interface_id, std::string key,
                                     std::optional<std::string> value)
    : OwnedSettingsModel(interface_id, std::move(key), std::move(value)) {}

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
  // A port without an identifier still gets a key, with "None" in this place.
  key += ":" + text::py_str(port->identifier ? db::Value(*port->identifier) : db::Value(nullptr));
  key += ":" + std::string(SettingsModel::TABLE);
  // The local string hides the member of the same name, hence this->.
  key += ":" + this->key;
  return key;
}

}  // namespace trel::models
