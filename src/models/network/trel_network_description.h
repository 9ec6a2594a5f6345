// The description of a network, as the network list and the network's own reply show it
// (trel_network_description.cpp): {"name", "running", "shutting_down"[, "instance"][, "run_mode"]},
// the stored rows from the settings cache (models/network_settings_cache.h), the running states
// from a process-table reading.
//
// Thread-safety: every function may be called from any thread; each leaves the calling thread's
// unit of work as it was (the settings cache reads in a unit of work of its own).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kept/process_table.h"
#include "models/network_settings_cache.h"

namespace trel::models {

class NetworkFolder;     // models/network/internal/network_folder.h
class TrelNetworkModel;  // models/network/trel_networks.h

namespace network_description {

// The text of a network's entry: the members in the order of json(), name, running, shutting_down,
// then the part of the text that comes from the stored rows of `settings` (written once per
// reading). Every registered name passed is_valid_name: letters, digits, "-" and "_", none of
// which the JSON writer escapes, so the name stands between its quotes as it is.
void append_entry(const std::string& name, bool running, bool shutting_down,
                  const network_settings_cache::NetworkSettings& settings, std::string& out);

// The network's description, the stored rows from the settings cache (or `settings`), the running
// test from a reading of its own (or `table`).
nlohmann::ordered_json json(TrelNetworkModel& network);
nlohmann::ordered_json json(TrelNetworkModel& network, process_table::ProcessTable& table,
                            const network_settings_cache::NetworkSettings& settings);
// The network's entry in a list: json(network, table, ...), or null when the network's file
// vanished meanwhile; a network whose database cannot be read is listed as {"name", "running",
// "shutting_down", "error"} and the fault logged. With `folder`, its file is looked at relative
// to that open directory.
std::optional<nlohmann::ordered_json> list_entry(TrelNetworkModel& network, process_table::ProcessTable& table,
                                                 const NetworkFolder* folder = nullptr);
// The same entry as JSON text (what text::json_dumps writes of list_entry(network, table,
// &folder)), appended to `out`; false, with `out` unchanged, when the network's file vanished
// meanwhile. The part of the text that comes from the stored rows is written once per settings
// reading.
bool append_list_entry(TrelNetworkModel& network, process_table::ProcessTable& table, const NetworkFolder& folder,
                       std::string& out);
// The same text for a caller that must not block (an event loop), appended to `out`, when it needs
// nothing that may: the settings cache vouches for its reading of the network's file
// (network_settings_cache::vouched), an ended reading within its window is ready in `table`
// (ProcessTable::ready) unless TESTING is set, and the running test starts nothing
// (TrelNetworkRuns::running with Workers::DECLINE). False, with `out` unchanged, otherwise.
bool append_ready_list_entry(TrelNetworkModel& network, process_table::ProcessTable& table, std::string& out);

}  // namespace network_description
}  // namespace trel::models
