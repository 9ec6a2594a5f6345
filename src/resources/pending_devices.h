// resources.pending_devices: the devices that are heard (the heard-devices table) or reported by a
// running network's device connectivity worker, but not configured as enabled devices.
// PendingDevices ("/pending_devices", GET) answers for every stored network at once, with each
// pending device's heard address; PendingDevicesForTrelnet (TRELNETS_URL + "/pending_devices",
// GET) answers for one network whose workers run, with what its workers know of each device.
//
// The handlers read consistent copies: one copy of the heard-devices table, one snapshot of the
// network's worker map and one copy of each worker's records per request, so a network stop, the
// workers and the address watcher never change what a request is reading. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "address_watch_thread.h"
#include "models/network/trel_networks.h"
#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view DEVICES_TAG = "Devices";
inline constexpr std::string_view FOUND_PENDING_DEVICES_MESSAGE = "Found pending devices";
inline constexpr std::string_view RETRIEVED_PENDING_DEVICES_MESSAGE = "Retrieved explicitly pending devices";
inline constexpr std::string_view NOT_CONNECTED_STATE = "Not connected";
inline constexpr std::string_view ERROR_CONNECTIVITY_LEVEL = "Error";

// Each distinct text of the two lists once (compared exactly), in the order of first appearance,
// initial_list first.
std::vector<std::string> combine_serial_numbers(const std::vector<std::string>& initial_list,
                                                const std::vector<std::string>& new_serial_numbers);

// {"ip", "port"} of a heard-devices entry; a blanked entry gives "" for both.
Json remove_time(const HeardDevice& device_entry);

// The serial numbers of the device connectivity worker's records of `workers` (a network's worker
// map), in record order; empty when the map has no such worker. Records that are not one-entry
// maps are skipped.
std::vector<std::string> get_tag_serial_numbers(const models::WorkerMap& workers);
// The same for network trel_name; empty when its workers do not run.
std::vector<std::string> get_tag_serial_numbers(const std::string& trel_name);

class PendingDevices : public BackendResource {
 public:
  PendingDevices();
  bool uses_network_database() const override { return false; }
  // {"devices": {serial: {"ip", "port"} or {}}, "message", "classification": 4} with 200.
  Reply get(const Call& call) const;
};

class PendingDevicesForTrelnet : public BackendResource {
 public:
  PendingDevicesForTrelnet();
  // The handler binds the network's database itself, and only when its workers run: a network
  // that is stopped or not stored gets the empty list, not a 404.
  bool uses_network_database() const override { return false; }
  // {"devices": [device objects], "message", "classification": 4} with 200.
  Reply get(const Call& call) const;

  // A copy of the records of the worker under thread_key in `workers`; an empty list when the map
  // has no such worker (its network is being started or stopped).
  static Json get_thread_data_items(const models::WorkerMap& workers, std::string_view thread_key);
  // Copies into device_json every field of each record of data_items that is keyed by the
  // upper-cased "serial_number" of device_json (later records win, present keys keep their place)
  // and returns device_json. Throws trel::Error when device_json has no text "serial_number".
  static Json& add_json_keys_from_data_item(const Json& data_items, Json& device_json);
};

}  // namespace trel::resources
