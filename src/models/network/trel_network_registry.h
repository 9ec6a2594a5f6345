// TrelNetworkRegistry: the networks of this host by name, and their files in the network directory
// (trel_network_registry.cpp). The registry holds one TrelNetworkModel per stored network; it is
// filled from the network directory by find and all, so a model is registered exactly while a
// file of its name is seen there.
//
// Thread-safety: every member may be called from any thread. The registry guards each single
// lookup, insertion or removal with its own mutex, never held across a whole operation nor while
// another lock is taken. It is never destroyed, so the detached worker and monitor threads may
// use it up to the end of the process. Models are owned by std::shared_ptr and stay usable after
// they have left the registry.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/network/named_registry.h"

namespace trel::models {

class NetworkFolder;     // models/network/internal/network_folder.h
class TrelNetworkModel;  // models/network/trel_networks.h

class TrelNetworkRegistry {
 public:
  TrelNetworkRegistry() = delete;

  // The model of `name`, registered (replacing a model of that name). Throws BadRequest
  // (INVALID_NAME_MESSAGE) for a name that fails is_valid_name.
  static std::shared_ptr<TrelNetworkModel> make(const std::string& name);
  // The model of the stored network `name` (registered when it was not), or null when no file of
  // that name is in the network directory (a registered model then leaves the registry), the name
  // fails is_valid_name or is the template's. Looks at that one file only. Throws trel::Error when
  // the directory cannot be reached.
  static std::shared_ptr<TrelNetworkModel> find(std::string_view name);
  // The model registered for `name`, with no look at the folder (null for none, and for a name that
  // find() refuses): for a caller whose own reading of the file vouches that it is still there.
  static std::shared_ptr<TrelNetworkModel> registered(const std::string& name);
  // Scans the network directory (or the open `folder`) and answers the registered models in
  // registration order. Stems failing is_valid_name, and the template BASE_NETWORK_FILE, are skipped.
  static std::vector<std::shared_ptr<TrelNetworkModel>> all();
  static std::vector<std::shared_ptr<TrelNetworkModel>> all(const NetworkFolder& folder);
  // Removes what an interrupted copy left in the network directory: temporary database copies
  // (NAME + TREL_NETWORK_EXT + ".tmp-" and six letters or digits) and their SQLite journals, and
  // nothing else. For the start-up, before any copy of this process begins. Answers how many were
  // removed; a directory that cannot be listed is logged and left.
  static std::size_t remove_leftover_copies();
  // TREL_NETWORK_DIR + "/" + name + TREL_NETWORK_EXT; checks nothing.
  static std::string path_for(std::string_view name);

  // The registered models, keyed by network name.
  static NamedRegistry<std::shared_ptr<TrelNetworkModel>>& networks();

  // The entries of the per-name tables of all the parts of the network model: each holds only
  // names of stored networks (the life-cycle locks: names that an operation holds or waits for),
  // so a deleted or renamed-away network leaves nothing behind. For tests.
  struct TableSizes {
    std::size_t networks = 0, life_cycle_locks = 0, runs = 0, pending_stops = 0, settings_cache = 0;
    std::size_t notification_histories = 0;  // names with a notification history or its counters
  };
  static TableSizes table_sizes();  // defined beside the run tables, in trel_network_runs.cpp
};

}  // namespace trel::models
