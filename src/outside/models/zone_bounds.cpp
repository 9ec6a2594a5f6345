/*
 * Keeps zone boxes as records whose six bounds are handled by name, through the BOUNDS list and
 * the column table. An update is checked whole and then applied in memory; save or remove then
 * writes and commits. That commit covers whatever else the thread's unit of work holds.
 */
#include "outside/models/zone_bounds.h"

#include "common/text_form.h"

namespace trel::models {

ZoneBoundsModel::ZoneBoundsModel(std::optional<std::int64_t> id_, std::optional<std::int64_t> min_x_,
                                 std::optional<std::int64_t> max_x_, std::optional<std::int64_t> min_y_,
                                 std::optional<std::int64_t> max_y_, std::optional<std::int64_t> min_z_,
                                 std::optional<std::int64_t> max_z_)
    : Record<ZoneBoundsModel>(id_),
      min_x(min_x_),
      max_x(max_x_),
      min_y(min_y_),
      max_y(max_y_),
      min_z(min_z_),
      max_z(max_z_) {}

Columns ZoneBoundsModel::columns() {
  Columns c;
  c.add("min_x", &min_x).add("max_x", &max_x).add("min_y", &min_y).add("max_y", &max_y);
  c.add("min_z", &min_z).add("max_z", &max_z);
  return c;
}

nlohmann::ordered_json ZoneBoundsModel::fetch_all() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ZoneBoundsModel& box : rows()) out.push_back(box.json());
  return out;
}

std::optional<ZoneBoundsModel> ZoneBoundsModel::find(std::int64_t id) { return find_by_id(id); }

// Two passes keep the box unchanged on bad input: with min_x 5 and max_x "a", the first loop
// throws before min_x is set. A fraction such as 5.0 is refused as well, since JSON holds it as a
// float.
void ZoneBoundsModel::update(const nlohmann::ordered_json& bounds) {
  for (std::string_view bound : BOUNDS) {
    auto it = bounds.find(std::string(bound));
    if (it != bounds.end() && !it->is_null() && !it->is_number_integer()) {
      throw BadRequest("the bound " + std::string(bound) + " must be an integer, not " + text::json_dumps(*it));
    }
  }
  for (std::string_view bound : BOUNDS) {
    if (auto it = bounds.find(std::string(bound)); it != bounds.end()) set_field(std::string(bound), *it);
  }
}

nlohmann::ordered_json ZoneBoundsModel::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id ? db::Value(*id) : db::Value(nullptr);
  // Merged after id is set, so that id stays the first key of the ordered object.
  out.update(column_values());
  return out;
}

void ZoneBoundsModel::save() {
  Record<ZoneBoundsModel>::save();
  db::commit();
}

void ZoneBoundsModel::remove() {
  Record<ZoneBoundsModel>::remove();
  db::commit();
}

}  // namespace trel::models
