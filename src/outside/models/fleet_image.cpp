/*
 * Maps the fleet image row to a record and JSON, and commits on every save.
 */
#include "outside/models/fleet_image.h"

namespace trel::models {

Columns FleetImageModel::columns() {
  Columns c;
  c.add("path", &path);
  return c;
}

// No filter is given, so if several rows exist, the one with the lowest id is used.
std::optional<FleetImageModel> FleetImageModel::find() { return first({}); }

nlohmann::ordered_json FleetImageModel::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id ? db::Value(*id) : db::Value(nullptr);
  out["path"] = path ? db::Value(*path) : db::Value(nullptr);
  return out;
}

void FleetImageModel::save() {
  Record<FleetImageModel>::save();
  db::commit();
}

}  // namespace trel::models
