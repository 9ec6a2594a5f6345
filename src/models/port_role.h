// PortRoleModel: the roles of a network (table "roles", models.port_role): named sets of timing
// and payload parameters that device ports refer to by id, each with key/value parameters kept as
// "role" rows of the settings table. Finds roles by name or id, builds and updates them from
// request arguments, gives their JSON form with their parameters, seeds the three default roles,
// deletes a role with its parameters, and writes roles into the key-value store.
//
// Records belong to one thread at a time and work in that thread's unit of work (db.h); nothing
// here commits. The key-value operations use the shared store client (thread-safe).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

// The fourteen columns, in table order, with the constructor's defaults. Designated
// initializers name them: PortRoleModel({.name = "TMP TAG", .network_period = 97500}).
struct PortRoleFields {
  std::optional<std::string> name = "DEFAULT TAG";
  std::optional<std::int64_t> network_period = 0;
  std::optional<std::int64_t> window_duration = 0;
  std::optional<std::int64_t> device_count = 0;
  std::optional<std::int64_t> accelerometer_period = 0;
  std::optional<std::int64_t> quaternion_period = 0;
  std::optional<std::int64_t> gyroscope_period = 0;
  std::optional<std::int64_t> magnetometer_period = 0;
  std::optional<std::int64_t> pressure_period = 0;
  std::optional<std::int64_t> temperature_period = 0;
  std::optional<std::string> led_brightness = std::nullopt;
  std::optional<std::int64_t> payload_overhead_size = 0;
  std::optional<std::int64_t> user_data_period = 0;
  std::optional<std::int64_t> user_data_size = 0;
};

class PortRoleModel : public Record<PortRoleModel> {
 public:
  static constexpr std::string_view TABLE = "roles";
  // The setting class of a role's parameter rows.
  static constexpr std::string_view SETTING_CLASS_STR = "role";

  struct DefaultRole {
    std::string_view name;
    std::int64_t network_period;
  };
  // The default roles, in the order they are seeded; they hold the first three ids of the table.
  static constexpr std::array<DefaultRole, 3> defaults{{{"ANCHOR", 0}, {"SEEDER", 97500}, {"DEFAULT TAG", 97500}}};

  // The fourteen columns with the constructor's defaults (PortRoleFields).
  using Fields = PortRoleFields;

  // A new role, not saved: name "DEFAULT TAG", every integer 0, led_brightness null unless given.
  explicit PortRoleModel(Fields fields = {});
  // A new role with that name and network period, every other field at its default.
  PortRoleModel(std::string name, std::int64_t network_period);

  std::optional<std::string> name;
  std::optional<std::int64_t> network_period;
  std::optional<std::int64_t> window_duration;
  std::optional<std::int64_t> device_count;
  std::optional<std::int64_t> accelerometer_period;
  std::optional<std::int64_t> quaternion_period;
  std::optional<std::int64_t> gyroscope_period;
  std::optional<std::int64_t> magnetometer_period;
  std::optional<std::int64_t> pressure_period;
  std::optional<std::int64_t> temperature_period;
  std::optional<std::string> led_brightness;
  std::optional<std::int64_t> payload_overhead_size;
  std::optional<std::int64_t> user_data_period;
  std::optional<std::int64_t> user_data_size;

  // The first role with that id, or nullopt. An integer key is compared with ids only.
  static std::optional<PortRoleModel> find(std::int64_t id);
  // The first role with that name, or nullopt. A text key is compared with names only: "3" finds
  // a role named "3", never the role with id 3.
  static std::optional<PortRoleModel> find(const std::string& name);
  // The JSON forms of every role, in id order (each as json() gives it; the parameters of all
  // roles are read in one query).
  static nlohmann::ordered_json fetch_all();
  // A new role with the constructor's defaults, updated from role_args; not saved.
  static PortRoleModel create_new_role(const nlohmann::ordered_json& role_args);
  // Saves (in the unit of work, no commit) each default role whose name no role bears yet, in the
  // order of `defaults`; existing roles are left as they are.
  static void create_default_roles();
  // trelnet_name + ":*:roles": the pattern of the role keys of a network.
  static std::string table_key(std::string_view trelnet_name);
  // For each role map of roles_json (a JSON array), writes interface_key:roles:<id>:<entry> = the
  // py_str text of the entry, for every entry but "id" (null is written as "None"). A map without
  // "id" throws BadRequest; the keys written before it stay.
  static void add_all_specified_to_redis(std::string_view interface_key, const nlohmann::ordered_json& roles_json);

  // For each entry of role_args, in order, whose value is not null: sets the field it names to
  // convert_null of the value (so "null" clears a field). A name that is no column changes nothing
  // stored. Not saved.
  void update(const nlohmann::ordered_json& role_args);
  // The 16-key map: "id", the fifteen fields ("quaternion_period" after "magnetometer_period"),
  // then "settings", the role's parameters merged from its "role" settings rows.
  nlohmann::ordered_json json() const;
  // True for the ids of the default roles (1 to 3); throws StorageError for a role without an id.
  bool is_default() const;
  // Rewrites the role's existing keys: every store key that begins with entry_key(trelnet_name)
  // + ":" and ends with the key of a JSON form entry is SET to that entry's py_str text.
  void add_to_redis(std::string_view trelnet_name) const;
  // Deletes the role's "role" parameter rows, then the role, in the unit of work; no commit.
  void remove() override;

 protected:
  Columns columns() override;

 private:
  friend class Record<PortRoleModel>;
  // json() with `settings` as the role's parameters.
  nlohmann::ordered_json json_with(nlohmann::ordered_json settings) const;
};

}  // namespace trel::models
