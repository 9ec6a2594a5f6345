// resources.fleet_image: the REST resource of a network's fleet image record, the one row of the
// network's database that holds the path of its fleet image. GET reads it, PATCH {"path"} sets the
// path (the change is committed before the reply). Every outcome is recorded in the network's
// notification history with the text and classification of its reply.
//
// The REST layer binds the URL network's unit of work before a handler runs (a network that is not
// stored gets 404 there). Stateless; any thread.
#pragma once

#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view FLEET_IMAGES_TAG = "Fleet Images";
inline constexpr std::string_view FLEET_IMAGES_FOUND_MESSAGE = "Found fleet images.";
inline constexpr std::string_view FLEET_IMAGES_NOT_FOUND_MESSAGE = "Fleet Images not found.";
inline constexpr std::string_view NO_FLEET_IMAGES_MESSAGE = "No fleet images exist.";
inline constexpr std::string_view FLEET_IMAGE_SAVE_FAILED_MESSAGE =
    "An error occurred while updating the fleet image: ";
inline constexpr std::string_view FLEET_IMAGES_UPDATED_MESSAGE = "Updated fleet images to '{}'.";
inline constexpr std::string_view FLEET_IMAGES_PATH_HELP = "The fleet images path.";

// Defines methods for the fleet image resource.
class FleetImage : public BackendResource {
 public:
  FleetImage();
  // 200 {"fleet_images": [record], "message", "classification": 4}, or 404 when the network's
  // database holds no record.
  Reply get(const Call& call) const;
  // Sets the record's path from the body's "path": 200 with the saved record, 404 without a record
  // (the body is not read), 400 without "path", 500 when saving fails.
  Reply patch(const Call& call) const;
};

}  // namespace trel::resources
