// DeviceModel: the devices of a network (models.device), each with its serial number in text form
// and whether it is enabled. Its ports are InterfaceModel records.
//
// Records belong to one thread at a time and work in that thread's unit of work (db.h); nothing
// here commits. add_all_to_redis uses the shared store client (thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class DeviceModel : public Record<DeviceModel> {
 public:
  static constexpr std::string_view TABLE = "devices";

  DeviceModel() = default;
  // A new device, not saved.
  explicit DeviceModel(std::string serial_number, bool is_enabled = true);

  std::optional<std::string> serial_number;  // the serial number's text form ("01:01:0101")
  bool is_enabled = true;

  // The device with that record id, or nullopt.
  static std::optional<DeviceModel> find(std::int64_t id);
  // The device with exactly that serial number text, or nullopt.
  static std::optional<DeviceModel> find(const std::string& serial_number);
  // The text form of a stored serial number (stored serial numbers are already text).
  static std::string format_serial_number_helper(const std::string& serial_number);
  // The JSON forms of every device, in id order.
  static nlohmann::ordered_json fetch_all();
  // {"id", "serial_number", "is_enabled", "disabled"} ("disabled" is the opposite of "is_enabled").
  nlohmann::ordered_json json() const;

  // Writes the devices of the bound database into network trelnet_name's store (N = trelnet_name,
  // D = N:devices:<serial number>, P = D:interfaces:<port identifier>):
  //   N:devices:ids holds every serial number; D:id, D:is_enabled;
  //   D:interfaces:ids holds the port identifiers; P:<column> for each non-null column of the
  //   port but its id and device id; P:settings:<key> for each of the port's settings;
  //   P:roles:<role id>:<field> for the port's role (PortRoleModel::add_all_specified_to_redis).
  static void add_all_to_redis(std::string_view trelnet_name);

 protected:
  Columns columns() override;
};

}  // namespace trel::models
