// resources.zone_bounds: the REST resources of a network's zone bound boxes ("Bounding Box" in
// every message): the list (GET) and the creation of one box (POST, refused while the network
// runs), and one box (GET, PATCH of its bounds, DELETE, which resets the default box 1 to the
// widest bounds instead of removing it). Every outcome that a handler answers itself is recorded in
// the network's notification history with the text and classification of its reply.
//
// Every change that is answered as a success is committed before the reply; a change reads the box
// under the network database's write lock, so concurrent changes of one box apply one after the
// other. A request whose own bounds have a minimum at or above the maximum on an axis that it gives
// both bounds of is refused; the stored bounds take no part in that test.
// The REST layer binds the URL network's unit of work before a handler runs (a network that is not
// stored gets 404 there). Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view ZONE_BOUNDS_TAG = "Zone Bounds";
inline constexpr std::string_view ZONE_BOUNDS_RETRIEVED_MESSAGE = "Retrieved all Bounding Boxes";
inline constexpr std::string_view ZONE_BOUND_EXISTS_MESSAGE = "Bounding Box with id '{}' already exists.";
inline constexpr std::string_view ZONE_BOUND_LIMITS_MESSAGE = "The minimum bound cannot exceed the maximum bound.";
inline constexpr std::string_view ZONE_BOUND_CREATED_MESSAGE = "Created new Bounding Box";
inline constexpr std::string_view ZONE_BOUND_CREATE_FAILED_MESSAGE =
    "An error occurred while creating the Bounding Box: ";
inline constexpr std::string_view ZONE_BOUND_RETRIEVED_MESSAGE = "Retrieved Bounding Box.";
inline constexpr std::string_view ZONE_BOUND_NOT_FOUND_MESSAGE = "Bounding Box not found";
inline constexpr std::string_view ZONE_BOUND_MISSING_MESSAGE = "The Bounding Box you are looking for does not exist.";
inline constexpr std::string_view ZONE_BOUND_UPDATE_FAILED_MESSAGE =
    "An error occurred while updating the Bounding Box: ";
inline constexpr std::string_view ZONE_BOUND_UPDATED_MESSAGE = "Bounding Box updated";
inline constexpr std::string_view ZONE_BOUND_RESET_MESSAGE = "Bounding Box successfully reset to default.";
inline constexpr std::string_view ZONE_BOUND_REMOVED_MESSAGE = "Bounding Box successfully removed.";
inline constexpr std::string_view ZONE_BOUND_ID_HELP = "Bounding Box id is required.";
// The verb phrase of the running guard of POST.
inline constexpr std::string_view POST_BOUNDING_BOX = "post bounding box";

// The parsers of this module (each resource module has a collection of its own).
namespace zone_bounds {

// Define all the Request Parsers in one place.
class ParserCollection {
 public:
  ParserCollection() = delete;
  // A new parser of the optional integer bounds min_x, max_x, min_y, max_y, min_z, max_z, each with
  // its help text; with `include_name`, the required integer "id" first.
  static RequestParser generate_zone_bound_parser(bool include_name = false);
};

}  // namespace zone_bounds

// Defines methods for the zone bounds resource.
class ZoneBounds : public BackendResource {
 public:
  static constexpr std::int64_t DEFAULT_MIN = -1000000;
  static constexpr std::int64_t DEFAULT_MAX = 1000000;

  ZoneBounds();
  // The bounds that `request_dict` names (null values included), in bound order; other keys are
  // left out.
  Json extract_limits(const Json& request_dict) const;
  // 200 {"zone_bounds": [box], ...} or 404.
  Reply get(const Call& call) const;
  // Changes the bounds the body names: 404 without a box (the body is not read), 400 for a bound
  // that is no integer, 409 when the body gives both bounds of an axis with min >= max, 500 when
  // the write lock cannot be taken or saving fails, else 200 {"zone_bounds": [box], ...}.
  Reply patch(const Call& call) const;
  // Box 1 is reset to DEFAULT_MIN / DEFAULT_MAX on every axis; any other box is removed. 200 either
  // way, whether the box existed or not.
  Reply del(const Call& call) const;
};

// Defines methods for operating on a list of all Zone Bounds.
class ZoneBoundsList : public BackendResource {
 public:
  static constexpr std::int64_t DEFAULT_MIN = ZoneBounds::DEFAULT_MIN;
  static constexpr std::int64_t DEFAULT_MAX = ZoneBounds::DEFAULT_MAX;

  ZoneBoundsList();
  // 200 {"zone_bounds": [box...], "message", "classification": 4}.
  Reply get(const Call& call) const;
  // Creates the box of the body: 409 while the network runs (before the body is read), 400 for a
  // body the parser refuses, 409 for an id in use or bounds out of order, 200 with the new box.
  Reply post(const Call& call) const;
};

}  // namespace trel::resources
