// The network configurations of this host. A TrelNetworkModel stands for one network, known by its
// name: its database file TREL_NETWORK_DIR/<name>TREL_NETWORK_EXT, its supervisor program file, the
// supervised lumend process that runs it, and the worker threads of the service that serve it.
// Everything a network has at run time lives in class-level registries keyed by name, so two models
// of one name are interchangeable. The model is made of parts, each with its own header and
// contract: TrelNetworkProgram (trel_network_program.h: the supervisor program file), its subclass
// TrelNetworkRuns (trel_network_runs.h: running test, workers, start, stop), and this class (create,
// copy, rename, delete: trel_networks.cpp). Beside it: the registry of the models and the folder
// scan (trel_network_registry.h), the description (trel_network_description.h), and under
// internal/ what the parts share (trel_network_internals.{h,cpp}) and the network folder open for
// one request (network_folder.{h,cpp}). A run's monitor (trelnet_watch_thread.h) sees the network
// through a view of that run (trel_network_runs.cpp), not as a base of the model.
//
// Thread-safety: every member may be called from any thread. The life-cycle operations of one
// network name (create, start, stop, copy, rename, delete, truncate_log) run one at a time in the
// process under that name's life-cycle lock, the outermost lock of all (two names are locked in
// name order); operations on different networks run in parallel. A name's lock exists while an
// operation holds or waits for it. The table of life-cycle locks is never destroyed, so the
// detached worker and monitor threads may use it up to the end of the process.
//
// A model exists only for a name that passes is_valid_name, so every path, store key and command
// built from a model's name is built from a checked name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/network/trel_network_registry.h"
#include "models/network/trel_network_runs.h"

namespace trel::models {

class TrelNetworkModel : public TrelNetworkRuns {
  friend class TrelNetworkRegistry;  // names the constructor's key
  class Token {
    friend class TrelNetworkRegistry;
    Token() = default;
  };

 public:
  static bool is_valid_name(std::optional<std::string_view> name) { return is_valid_trel_name(name); }
  // True for the template's name BASE_NETWORK_FILE, which no network takes: create, copy and rename
  // refuse it as a new name, and the registry never finds or lists a network of that name.
  static bool is_reserved_name(std::string_view name);

  // ---- Create, copy, rename, delete (trel_networks.cpp) ----
  // Makes a new network from the template database, with the settings rows "run_mode" (run_mode,
  // or "mt" when empty or null) and "static_server_id" (instance, unchanged), committed. False for
  // the reserved name BASE_NETWORK_FILE. Throws BadRequest for an invalid name, Conflict when a
  // database file of that name exists (it is never replaced), trel::Error/StorageError otherwise.
  // Leaves the calling thread's unit of work bound to the new network.
  static bool create(const std::string& name, const std::optional<std::string>& run_mode, const std::string& instance);
  // Copies this network's database to a new network `name` (a consistent snapshot, even while the
  // source is written) and registers it. SUCCESS_MESSAGE, or 409 replies for an existing, reserved
  // or same name, INVALID_NAME_ERROR for an invalid name. Throws NotFound when this network's file
  // is gone (renamed or deleted while the copy waited for the lock).
  ReplyPair copy(const std::string& name);
  // Moves a stopped network to `new_name`; answers the model now registered under it, or null when
  // no network `name` is stored or it runs. Throws BadRequest for an invalid new name, Conflict when
  // `new_name` is reserved or its database file exists.
  static std::shared_ptr<TrelNetworkModel> rename(const std::string& name, const std::string& new_name);
  // Removes a stopped network (database file, program file); true when none of that name is left,
  // false when it runs.
  static bool delete_network(const std::string& name);

  // The text form of the network's instance id, or "" without one; leaves the caller's binding
  // (trel_network_description.cpp).
  std::string get_instance();

  // Only the registry constructs models (it registers them); the token keeps other code from doing so.
  TrelNetworkModel(std::string network_name, Token) : TrelNetworkRuns(std::move(network_name)) {}
};

}  // namespace trel::models
