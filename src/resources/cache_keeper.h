// resources.cache_keeper: the REST view of the process-wide device data cache (the keeper in the
// CACHE_KEEPER_THREAD slot, looked up at every request). CacheKeeperList reads (GET) and clears
// (DELETE) one network's cached devices; CacheKeeper clears one device of a network (DELETE).
// Each outcome of a stored network is recorded in its notification history; a name that is no
// stored network gets the same replies and no history (none is made for it). The DELETEs answer a
// failure with a fixed 500 text naming the network or device, never the failure's own text. No
// handler refuses a network that is not stored or that runs. Stateless; any thread.
#pragma once

#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view CACHE_KEEPER_TAG = "Cache Keeper";
inline constexpr std::string_view CACHE_RETRIEVED_MESSAGE = "Retrieved cached device data";
inline constexpr std::string_view CACHE_CLEARED_MESSAGE = "Cleared cached devices for {}. The page may refresh.";
inline constexpr std::string_view CACHE_CLEAR_FAILED_MESSAGE = "An error occurred while clearing cached devices for {}";
inline constexpr std::string_view DEVICE_CACHE_CLEARED_MESSAGE = "Cleared cache for device {}";
inline constexpr std::string_view DEVICE_CACHE_CLEAR_FAILED_MESSAGE =
    "An error occurred while clearing cache for device {}";

namespace cache_keeper {
// The path parameters of the two routes, each a list of one Swagger 2.0 parameter object.
const Json& trel_name_param();
const Json& device_key_param();
}  // namespace cache_keeper

// Handles one device of a network's cache: DELETE.
class CacheKeeper : public BackendResource {
 public:
  static constexpr std::string_view DESCRIPTION = " Handle the HTTP actions for one Device in a TrelNet's Cache";
  static constexpr std::string_view DELETE_DESCRIPTION = " DELETE a TrelNet's cached data for a single device";

  CacheKeeper();
  bool uses_network_database() const override { return false; }

  // Clears the device (its key as text; a numeric key as its decimal digits): 200
  // {"message", "classification": 3}, or 500 {"message", "classification": 1} on any failure.
  Reply delete_(const Call& call) const;
};

// Handles a network's whole cache: GET and DELETE.
class CacheKeeperList : public BackendResource {
 public:
  static constexpr std::string_view DESCRIPTION = " Handle the HTTP Actions for all devices in a Trelnet's Cache";
  static constexpr std::string_view GET_DESCRIPTION = " GET cached device data for a TrelNet";
  static constexpr std::string_view DELETE_DESCRIPTION = " DELETE all of the cached data for a TrelNet";

  CacheKeeperList();
  bool uses_network_database() const override { return false; }

  // 200 {"cache": the network's devices or null, "message", "classification": 4}; a failure (an
  // empty cache keeper slot) reaches the REST layer.
  Reply get(const Call& call) const;
  // Clears the network: 200 {"message", "classification": 3}, or 500 with classification 1.
  Reply delete_(const Call& call) const;
};

}  // namespace trel::resources
