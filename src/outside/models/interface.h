// InterfaceModel: the ports of the devices of a network (models.interface): each port belongs to a
// device (DeviceModel) and may refer to one role (PortRoleModel) by id.
//
// Records belong to one thread at a time and work in that thread's unit of work (db.h); nothing
// here commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class InterfaceModel : public Record<InterfaceModel> {
 public:
  static constexpr std::string_view TABLE = "interfaces";
  // The setting class of the settings rows of a port (PortSettingsModel).
  static constexpr std::string_view SETTING_CLASS = "interface";

  InterfaceModel() = default;
  // A new port, not saved.
  InterfaceModel(std::optional<std::int64_t> device_id, std::optional<std::int64_t> role_id, std::optional<double> x,
                 std::optional<double> y, std::optional<double> z, std::optional<std::int64_t> identifier);

  std::optional<std::int64_t> device_id;   // the id of the port's device
  std::optional<std::int64_t> role_id;     // the id of the port's role, or null
  std::optional<double> x, y, z;           // the port's position
  std::optional<std::int64_t> identifier;  // the port's number on its device

  // The port with that record id, or nullopt.
  static std::optional<InterfaceModel> find(std::int64_t id);
  // Every port of the bound database, in id order.
  static std::vector<InterfaceModel> all();
  // The ports of one device, in id order.
  static std::vector<InterfaceModel> for_device(std::int64_t device_id);
  // True when some port of the bound database refers to the role id.
  static bool interface_with_role_id_exists(std::int64_t role_id);

  // {"id", "device_id", "role_id", "x", "y", "z", "identifier"}.
  nlohmann::ordered_json json() const;

 protected:
  Columns columns() override;
};

}  // namespace trel::models
