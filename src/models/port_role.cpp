/*
 * Creates roles, gives their JSON form, writes them to the key-value store and removes them. A
 * role is spread over two tables: its columns are in its own row, its further settings in rows of
 * the settings table that carry the role's id and setting class. json() collects the settings of
 * one role and fetch_all() those of all roles with a single query; both finish in json_with(), so
 * the maps have the same shape. Removal has to cover both tables.
 */
#include "models/port_role.h"

#include <map>

#include "common/text_form.h"
#include "kv_handler.h"
#include "outside/models/settings.h"

namespace trel::models {

PortRoleModel::PortRoleModel(Fields f)
    : name(std::move(f.name)),
      network_period(f.network_period),
      window_duration(f.window_duration),
      device_count(f.device_count),
      accelerometer_period(f.accelerometer_period),
      quaternion_period(f.quaternion_period),
      gyroscope_period(f.gyroscope_period),
      magnetometer_period(f.magnetometer_period),
      pressure_period(f.pressure_period),
      temperature_period(f.temperature_period),
      led_brightness(std::move(f.led_brightness)),
      payload_overhead_size(f.payload_overhead_size),
      user_data_period(f.user_data_period),
      user_data_size(f.user_data_size) {}

// Fields not named here take the default initialisers of Fields, so this constructor and one given
// a bare Fields agree on everything but name and period.
PortRoleModel::PortRoleModel(std::string name_, std::int64_t network_period_)
    : PortRoleModel(Fields{.name = std::move(name_), .network_period = network_period_}) {}

// Columns::load reads a row in one pass when this order is the table's order; another order still
// works but costs extra searching. The order of the JSON members is set separately in json_with().
Columns PortRoleModel::columns() {
  Columns c;
  c.add("name", &name).add("network_period", &network_period).add("window_duration", &window_duration);
  c.add("device_count", &device_count).add("accelerometer_period", &accelerometer_period);
  c.add("quaternion_period", &quaternion_period).add("gyroscope_period", &gyroscope_period);
  c.add("magnetometer_period", &magnetometer_period).add("pressure_period", &pressure_period);
  c.add("temperature_period", &temperature_period).add("led_brightness", &led_brightness);
  c.add("payload_overhead_size", &payload_overhead_size).add("user_data_period", &user_data_period);
  c.add("user_data_size", &user_data_size);
  return c;
}

std::optional<PortRoleModel> PortRoleModel::find(std::int64_t id) { return first({{"id", id}}); }

std::optional<PortRoleModel> PortRoleModel::find(const std::string& name) { return first({{"name", name}}); }

nlohmann::ordered_json PortRoleModel::fetch_all() {
  // The parameters of every role from one query: the "role" rows in row order, merged per owner
  // as json() merges one role's rows (a row whose owner id is no integer belongs to no role).
  // Both queries read one state of the file, under one shared lock.
  db::ReadTransaction snapshot;
  // The builder is tied to the settings object beside it, so settings must be declared first and a
  // Merged must stay where it was made. A std::map guarantees that, because its nodes do not move
  // when others are added; a vector would not.
  struct Merged {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    text::OrderedObjectBuilder members{settings};  // linear in the rows, however many
  };
  std::map<std::int64_t, Merged> settings_of;  // made in place, never moved
  for (const db::Row& row :
       db::session().select(SettingsModel::TABLE, {{"setting_class", std::string(SETTING_CLASS_STR)}})) {
    auto owner = row.find("setting_id");
    if (owner == row.end() || !owner->is_number_integer()) continue;
    settings_of[owner->get<std::int64_t>()].members.update(SettingsModel::from_row(row).json());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::vector<PortRoleModel> roles = rows();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(roles.size());
  for (const PortRoleModel& role : roles) {
    // A role without settings rows gets an empty object, so "settings" is never missing. The found
    // map is moved out, not copied, which relies on no two roles sharing an id.
    auto found = role.id ? settings_of.find(*role.id) : settings_of.end();
    out.push_back(role.json_with(found == settings_of.end() ? nlohmann::ordered_json::object()
                                                            : std::move(found->second.settings)));
  }
  return out;
}

PortRoleModel PortRoleModel::create_new_role(const nlohmann::ordered_json& role_args) {
  PortRoleModel role;
  role.update(role_args);
  return role;
}

void PortRoleModel::create_default_roles() {
  for (const DefaultRole& entry : defaults) {
    // A role that already has the name is left alone, whatever its period, so repeated calls add
    // nothing. The order of creation matters as well, because is_default() judges by id.
    if (find(std::string(entry.name))) continue;
    PortRoleModel(std::string(entry.name), entry.network_period).save();
  }
}

std::string PortRoleModel::table_key(std::string_view trelnet_name) {
  // Differs from the two-argument table_key of the base: a "*" segment stands between the network
  // name and the table, so the result names no single network table.
  return std::string(trelnet_name) + ":*:" + std::string(TABLE);
}

void PortRoleModel::add_all_specified_to_redis(std::string_view interface_key,
                                               const nlohmann::ordered_json& roles_json) {
  for (const auto& role : roles_json) {
    auto id = role.find("id");
    // An element that is not an object also ends here, since find() then returns end(). Roles
    // earlier in the list have already been written when this throws.
    if (id == role.end()) throw BadRequest("a role map without \"id\" cannot be written to the store");
    const std::string entry_key = std::string(interface_key) + ":" + std::string(TABLE) + ":" + text::py_str(*id);
    for (const auto& [key, value] : role.items()) {
      // Each value becomes one text, nested ones too, so a "settings" map is stored under a single
      // field. The id is left out because entry_key already carries it.
      if (key != "id") KvHandler::add_key_helper(entry_key, key, KvValue(text::py_str(value)));
    }
  }
}

void PortRoleModel::update(const nlohmann::ordered_json& role_args) {
  for (const auto& [key, value] : role_args.items()) {
    // A JSON null means no change, while the text "null" is turned into null by convert_null and
    // clears the member. So {"window_duration": null} keeps the present duration and
    // {"window_duration": "null"} empties it. Keys handled before one that throws stay applied.
    if (value.is_null()) continue;
    set_field(key, convert_null(value));
  }
}

nlohmann::ordered_json PortRoleModel::json() const {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  // Settings rows are found by the role's id, so a role without one skips the query and shows
  // empty settings.
  if (id) {
    text::OrderedObjectBuilder members(settings);  // linear in the rows, however many
    for (const SettingsModel& row :
         SettingsModel::rows({{"setting_id", *id}, {"setting_class", std::string(SETTING_CLASS_STR)}})) {
      members.update(row.json());
    }
  }
  return json_with(std::move(settings));
}

nlohmann::ordered_json PortRoleModel::json_with(nlohmann::ordered_json settings) const {
  auto opt = [](const auto& field) { return field ? db::Value(*field) : db::Value(nullptr); };
  // The sixteen keys are distinct: appended in order into room made first, so that no member is
  // looked up or copied while the map grows.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // emplace_back appends to the underlying vector without looking for an equal key, so a key added
  // twice would appear twice in the map. A new member must have a name of its own, and the
  // reserved room should grow with it.
  auto& members = *out.get_ptr<nlohmann::ordered_json::object_t*>();
  members.reserve(16);
  members.emplace_back("id", opt(id));
  members.emplace_back("name", opt(name));
  members.emplace_back("network_period", opt(network_period));
  members.emplace_back("window_duration", opt(window_duration));
  members.emplace_back("device_count", opt(device_count));
  members.emplace_back("accelerometer_period", opt(accelerometer_period));
  members.emplace_back("gyroscope_period", opt(gyroscope_period));
  members.emplace_back("magnetometer_period", opt(magnetometer_period));
  members.emplace_back("quaternion_period", opt(quaternion_period));
  members.emplace_back("pressure_period", opt(pressure_period));
  members.emplace_back("temperature_period", opt(temperature_period));
  members.emplace_back("led_brightness", opt(led_brightness));
  members.emplace_back("payload_overhead_size", opt(payload_overhead_size));
  members.emplace_back("user_data_period", opt(user_data_period));
  members.emplace_back("user_data_size", opt(user_data_size));
  members.emplace_back("settings", std::move(settings));
  return out;
}

bool PortRoleModel::is_default() const {
  if (!id) throw StorageError("a role without an id is neither default nor not");
  // Holds only if the default roles were created first in an empty table and so received the
  // lowest ids. With three defaults, ids 1 to 3 would count as default and 4 would not.
  return *id <= static_cast<std::int64_t>(defaults.size());
}

void PortRoleModel::add_to_redis(std::string_view trelnet_name) const {
  const std::string prefix = entry_key(trelnet_name) + ":";
  const nlohmann::ordered_json role = json();
  // Only keys that this lookup returns are written; a field without a matching key is passed over.
  // The role's map is made once before the loop, so its settings are queried once.
  for (const std::string& key : KvHandler::get_redis_key_strings(prefix)) {
    for (const auto& [field, value] : role.items()) {
      // A field matches when the key ends with its name. The size test must come first, as the
      // unsigned subtraction would otherwise wrap round and compare would throw. None of the
      // present names ends with another one; a new name that did would match the same key twice,
      // and the later field would win.
      if (key.size() >= field.size() && key.compare(key.size() - field.size(), field.size(), field) == 0) {
        KvHandler::kv_handler().set(key, KvValue(text::py_str(value)));
      }
    }
  }
}

void PortRoleModel::remove() {
  // The settings rows go first, so that none is left naming a role that is gone. Both deletions
  // belong to the thread's unit of work and take effect together when the caller commits.
  if (id) {
    for (SettingsModel& row :
         SettingsModel::rows({{"setting_id", *id}, {"setting_class", std::string(SETTING_CLASS_STR)}})) {
      row.remove();
    }
  }
  Record<PortRoleModel>::remove();
}

}  // namespace trel::models
