// FleetImageModel: the fleet image record of a network (models.fleet_image): the one row that
// holds the path of the network's fleet image.
//
// save() writes and then commits the thread's unit of work (db.h), so that later readers see the
// change. Records belong to one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class FleetImageModel : public Record<FleetImageModel> {
 public:
  static constexpr std::string_view TABLE = "fleet_images";

  FleetImageModel() = default;
  // A new record, not saved.
  explicit FleetImageModel(std::string path) : path(std::move(path)) {}

  std::optional<std::string> path;

  // The network's fleet image record (the first row), or nullopt.
  static std::optional<FleetImageModel> find();
  // Sets the path. Not saved.
  void update(const std::string& new_path) { path = new_path; }
  // {"id", "path"}.
  nlohmann::ordered_json json() const;
  // Writes the record and commits the thread's unit of work.
  void save() override;

 protected:
  Columns columns() override;
};

}  // namespace trel::models
