/*
 * Reads default settings from the template database instead of the database the caller is bound
 * to. Each call opens its own scoped session, queries through it and turns the rows into JSON
 * before the session ends.
 */
#include "outside/models/baseline_setting.h"

#include "platform/db.h"

namespace trel::models {
namespace {

constexpr const char* kTable = "baseline_settings";

db::ScopedSession template_session() {
  try {
    return db::ScopedSession::for_file(db::base_network_path());
  } catch (const NotFound& e) {
    // A missing template file is a storage failure; left as NotFound, it could be mistaken for a
    // missing setting, which find reports as null.
    throw StorageError(std::string("the template network database is missing: ") + e.what());
  }
}

nlohmann::ordered_json setting_json(const db::Row& row) {
  return {{"key", row.value("key", db::Value(nullptr))}, {"value", row.value("value", db::Value(nullptr))}};
}

}  // namespace

nlohmann::ordered_json BaselineSettingModel::find(const std::string& key) {
  // Must stay alive until the query has run, since the query names no database itself.
  auto scoped = template_session();
  auto row = db::Query(kTable).filter_by("key", key).first();
  return row ? setting_json(*row) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json BaselineSettingModel::fetch_all() {
  auto scoped = template_session();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::Row& row : db::Query(kTable).all()) out.push_back(setting_json(row));
  return out;
}

}  // namespace trel::models
