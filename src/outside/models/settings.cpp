/*
 * Maps settings rows to record columns and finds them by key, setting class and owner id together.
 * The value stays text in the row: value_int parses it on each call and throws on a bad one, while
 * json keeps null apart from an empty text. update changes only the row in memory, so a save must
 * follow it, and add_all_to_redis copies the network-wide rows as the database returns them.
 */
#include "outside/models/settings.h"

#include <cerrno>
#include <cstdlib>

#include "common/text_form.h"
#include "kv_handler.h"
#include "outside/models/interface.h"

namespace trel::models {

SettingsModel::SettingsModel(std::string key_, std::optional<std::string> value_, std::string setting_class_,
                             std::optional<std::int64_t> setting_id_)
    : setting_class(std::move(setting_class_)),
      setting_id(setting_id_),
      key(std::move(key_)),
      value(std::move(value_)) {}

Columns SettingsModel::columns() {
  Columns c;
  c.add("setting_class", &setting_class).add("setting_id", &setting_id).add("key", &key).add("value", &value);
  return c;
}

std::optional<SettingsModel> SettingsModel::find(const std::string& key) { return find(key, SYSTEM_CLASS, SYSTEM_ID); }

std::optional<SettingsModel> SettingsModel::find(const std::string& key, std::string_view setting_class,
                                                 std::optional<std::int64_t> setting_id) {
  return first({{"key", key},
                {"setting_class", std::string(setting_class)},
                {"setting_id", setting_id ? db::Value(*setting_id) : db::Value(nullptr)}});
}

std::string SettingsModel::value_text() const { return value.value_or(""); }

std::int64_t SettingsModel::value_int() const {
  const std::string text = value_text();
  // strtoll never clears errno, so a stale error left by an earlier call would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // The end check refuses trailing characters: "42" gives 42, "42 " and "4x" throw. An empty or
  // null value throws too, and errno catches a number beyond 64 bits.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size()) {
    throw StorageError("the setting \"" + key + "\" holds \"" + text + "\", which is not a decimal integer");
  }
  return n;
}

void SettingsModel::update(const db::Value& new_value) {
  if (new_value.is_null()) value.reset();
  else value = text::py_str(new_value);
}

nlohmann::ordered_json SettingsModel::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key] = value ? db::Value(*value) : db::Value(nullptr);
  return out;
}

bool SettingsModel::patch_request_allowed(const ObjectModel& role, const std::string& /*settings*/,
                                          std::string_view /*trelnet_name*/) {
  // A role without an id cannot be referred to by an interface, so the query is skipped.
  if (!role.id) return true;
  return !InterfaceModel::interface_with_role_id_exists(*role.id);
}

void SettingsModel::add_all_to_redis(std::string_view trelnet_name) {
  const std::string key_prefix = table_key(trelnet_name);
  for (const SettingsModel& row : rows({{"setting_class", std::string(SYSTEM_CLASS)}, {"setting_id", SYSTEM_ID}})) {
    KvHandler::add_key_helper(key_prefix, row.key, KvValue(row.value));
  }
}

}  // namespace trel::models
