/*
 * Maps port rows to records and offers lookups by record id, by device and by role. The column
 * list in columns() also feeds the JSON form, so a column added there appears in json() and in
 * whatever copies that JSON.
 */
#include "outside/models/interface.h"

namespace trel::models {

InterfaceModel::InterfaceModel(std::optional<std::int64_t> device_id_, std::optional<std::int64_t> role_id_,
                               std::optional<double> x_, std::optional<double> y_, std::optional<double> z_,
                               std::optional<std::int64_t> identifier_)
    : device_id(device_id_), role_id(role_id_), x(x_), y(y_), z(z_), identifier(identifier_) {}

Columns InterfaceModel::columns() {
  Columns c;
  c.add("device_id", &device_id).add("role_id", &role_id).add("x", &x).add("y", &y).add("z", &z);
  c.add("identifier", &identifier);
  return c;
}

std::optional<InterfaceModel> InterfaceModel::find(std::int64_t id) { return find_by_id(id); }

std::vector<InterfaceModel> InterfaceModel::all() { return rows(); }

std::vector<InterfaceModel> InterfaceModel::for_device(std::int64_t device_id) {
  return rows({{"device_id", device_id}});
}

// Asks only whether a matching row exists, without building port records.
bool InterfaceModel::interface_with_role_id_exists(std::int64_t role_id) {
  return query().filter_by("role_id", role_id).exists();
}

nlohmann::ordered_json InterfaceModel::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id ? db::Value(*id) : db::Value(nullptr);
  // The id is not in columns(), so it is set first and the column values follow it in the ordered
  // object.
  out.update(column_values());
  return out;
}

}  // namespace trel::models
