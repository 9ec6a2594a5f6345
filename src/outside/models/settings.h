// SettingsModel: the key/value settings rows of a network database (models.settings). A row has a
// setting class and the id of the record it belongs to: SYSTEM_CLASS with SYSTEM_ID marks a
// network-wide setting ("run_mode", "static_server_id", ...), "role" rows belong to a role,
// "interface" rows to a device port. Values are stored as text.
//
// Rows belong to one thread at a time and work in that thread's unit of work (db.h); nothing here
// commits: save() and remove() write at once inside the unit of work's transaction, and the caller
// commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

// The class and owner id of a network-wide setting.
inline constexpr std::string_view SYSTEM_CLASS = "system";
inline constexpr std::int64_t SYSTEM_ID = 0;

class SettingsModel : public Record<SettingsModel> {
 public:
  static constexpr std::string_view TABLE = "settings";

  // A new row, not saved. A row made from a key alone is a network-wide setting.
  explicit SettingsModel(std::string key = "", std::optional<std::string> value = std::nullopt,
                         std::string setting_class = std::string(SYSTEM_CLASS),
                         std::optional<std::int64_t> setting_id = SYSTEM_ID);

  std::string setting_class;
  std::optional<std::int64_t> setting_id;  // the owning record's id; null in a row made without one
  std::string key;
  std::optional<std::string> value;  // null until a value is given

  // The network-wide row of `key` in the bound database, or nullopt.
  static std::optional<SettingsModel> find(const std::string& key);
  // The row of `key` with that class and owner id (a null id matches a null id), or nullopt.
  static std::optional<SettingsModel> find(const std::string& key, std::string_view setting_class,
                                           std::optional<std::int64_t> setting_id);

  // The value as text; the empty text for a null value.
  std::string value_text() const;
  // The value read as a decimal integer; throws StorageError when it is not one.
  std::int64_t value_int() const;
  // Sets the value: a text is kept as it is, null clears it, any other value is stored in its
  // py_str text form (an integer in decimal, a truth value as "True"/"False", ...). No save.
  void update(const db::Value& new_value);
  // {key: value}.
  nlohmann::ordered_json json() const;

  // Whether the parameter changes `settings` (a role's settings text) may be applied while the
  // network runs: true when no device port of the bound database uses the role, since the
  // running network then reads nothing of it. `trelnet_name` names the network bound.
  static bool patch_request_allowed(const ObjectModel& role, const std::string& settings,
                                    std::string_view trelnet_name);

  // Writes the network-wide rows into network trelnet_name's store: trelnet_name:settings:<key>
  // holds the value (null values are skipped). Rows of roles and ports are written with their
  // owners (DeviceModel::add_all_to_redis).
  static void add_all_to_redis(std::string_view trelnet_name);

 protected:
  Columns columns() override;
};

}  // namespace trel::models
