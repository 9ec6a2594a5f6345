// ZoneBoundsModel: the zone bound boxes of a network (models.zone_bounds): an id and a minimum and
// maximum per axis x, y, z in millimetres, each bound possibly null. Box 1 is the default box.
//
// save() and remove() write and then commit the thread's unit of work (db.h), so that later
// readers see the change; the other operations change nothing stored. Records belong to one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class ZoneBoundsModel : public Record<ZoneBoundsModel> {
 public:
  static constexpr std::string_view TABLE = "zone_bounds";
  // The six bounds, in column order.
  static constexpr std::array<std::string_view, 6> BOUNDS{"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};

  ZoneBoundsModel() = default;
  // A new box, not saved.
  ZoneBoundsModel(std::optional<std::int64_t> id, std::optional<std::int64_t> min_x, std::optional<std::int64_t> max_x,
                  std::optional<std::int64_t> min_y, std::optional<std::int64_t> max_y,
                  std::optional<std::int64_t> min_z, std::optional<std::int64_t> max_z);

  std::optional<std::int64_t> min_x, max_x, min_y, max_y, min_z, max_z;

  // The JSON forms of every box, in id order.
  static nlohmann::ordered_json fetch_all();
  // The box with that id, or nullopt.
  static std::optional<ZoneBoundsModel> find(std::int64_t id);
  // Sets each bound that `bounds` names to its value (an integer, or null to clear it); other
  // keys, "id" among them, are ignored. A value that is not an integer throws BadRequest before
  // anything changes. Not saved.
  void update(const nlohmann::ordered_json& bounds);
  // {"id", "min_x", "max_x", "min_y", "max_y", "min_z", "max_z"}.
  nlohmann::ordered_json json() const;

  // Writes the box and commits the thread's unit of work.
  void save() override;
  // Deletes the box and commits the thread's unit of work.
  void remove() override;

 protected:
  Columns columns() override;
};

}  // namespace trel::models
