// The network configurations of this host. A TrelNetworkModel stands for one network, known by its
// name: its database file TREL_NETWORK_DIR/<name>TREL_NETWORK_EXT, its supervisor program file, the
// supervised lumend process that runs it, and the worker threads of the service that serve it.
// Everything a network has at run time lives in class-level registries keyed by name, so two models
// of one name are interchangeable. In parts: trel_networks.cpp (registry, folder scan, create,
// copy, rename, delete, description), trel_network_program.{h,cpp} (the supervisor program file),
// trel_network_runs.cpp (running test, workers, start, stop), and under internal/ what the parts share
// (trel_network_internals.{h,cpp}) and the network folder open for one request (network_folder.{h,cpp}).
//
// Thread-safety: every member may be called from any thread. Each registry guards each single
// lookup, insertion or removal with its own mutex, never held across a whole operation nor while
// another lock is taken; the pending stop commands have their own leaf lock. Models are owned by
// std::shared_ptr and stay usable after they have left the registry. The life-cycle operations of
// one network name (create, start, stop, copy, rename, delete, truncate_log) run one at a time in
// the process under that name's life-cycle lock, the outermost lock of all (two names are locked in
// name order); operations on different networks run in parallel. A name's lock exists while an
// operation holds or waits for it. The registries and the table of life-cycle locks are never
// destroyed, so the detached worker and monitor threads may use them up to the end of the process.
//
// Runs: every successful start begins a run with a number of its own. The run monitor acts for its
// run only: once a newer run has begun, it no longer touches the registry entries, workers or
// program file of the network. A start waits (bounded) until the previous run has settled.
//
// A model exists only for a name that passes is_valid_name, so every path, store key and command
// built from a model's name is built from a checked name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv_subscriber_thread.h"
#include "models/named_registry.h"
#include "models/network_settings_cache.h"
#include "models/trel_network_program.h"
#include "process_table.h"

namespace trel::models {

class NetworkFolder;  // models/internal/network_folder.h

// The workers of one network: thread key to worker, in THREAD_CLASSES order. Registered as an
// immutable snapshot, so readers on other threads never see it change under them.
using WorkerMap = std::vector<std::pair<std::string, std::shared_ptr<KvSubscriberThread>>>;

class TrelNetworkModel : public TrelNetworkProgram, public std::enable_shared_from_this<TrelNetworkModel> {
 public:
  // Builds the worker of one thread key for a network (the log worker also reads its limit).
  using WorkerFactory = std::shared_ptr<KvSubscriberThread> (*)(TrelNetworkModel& network);
  struct ThreadClass {
    std::string_view key;
    WorkerFactory make;
  };
  // The eleven worker classes, in the order in which a network's workers are built and started.
  static const std::vector<ThreadClass>& THREAD_CLASSES();

  // ---- Registry (trel_networks.cpp) ----
  // The model of `name`, registered (replacing a model of that name). Throws BadRequest
  // (INVALID_NAME_MESSAGE) for a name that fails is_valid_name.
  static std::shared_ptr<TrelNetworkModel> make(const std::string& name);
  // The model of the stored network `name` (registered when it was not), or null when no file of
  // that name is in the network directory (a registered model then leaves the registry), the name
  // fails is_valid_name or is the template's. Looks at that one file only. Throws trel::Error when
  // the directory cannot be reached.
  static std::shared_ptr<TrelNetworkModel> find(std::string_view name);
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
  static bool is_valid_name(std::optional<std::string_view> name) { return is_valid_trel_name(name); }

  // ---- Class-level registries (keyed by network name) ----
  static NamedRegistry<std::shared_ptr<TrelNetworkModel>>& networks();
  static NamedRegistry<std::shared_ptr<const WorkerMap>>& threads();
  static NamedRegistry<std::shared_ptr<TrelnetWatchThread>>& monitoring_threads();
  static NamedRegistry<std::shared_ptr<KvSubscriberThread>>& notification_threads();
  // The worker of `thread_key` of a network, or null (for the resources that read data_items).
  static std::shared_ptr<KvSubscriberThread> worker(const std::string& name, std::string_view thread_key);
  // The entries of the per-name tables: each holds only names of stored networks (the life-cycle
  // locks: names that an operation holds or waits for), so a deleted or renamed-away network
  // leaves nothing behind. For tests.
  struct TableSizes {
    std::size_t networks = 0, life_cycle_locks = 0, runs = 0, pending_stops = 0, settings_cache = 0;
  };
  static TableSizes table_sizes();
  // The number of the network's latest run in this process (0 before its first start).
  std::uint64_t current_run() const;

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

  // ---- Description (trel_networks.cpp) ----
  // The network's entry in a list: json(table), or null when the network's file vanished
  // meanwhile; a network whose database cannot be read is listed as {"name", "running",
  // "shutting_down", "error"} and the fault logged. With `folder`, its file is looked at relative
  // to that open directory.
  std::optional<nlohmann::ordered_json> list_entry(process_table::ProcessTable& table,
                                                   const NetworkFolder* folder = nullptr);
  // The same entry as JSON text (what text::json_dumps writes of list_entry(table, &folder)),
  // appended to `out`; false, with `out` unchanged, when the network's file vanished meanwhile.
  // The part of the text that comes from the stored rows is written once per settings reading.
  bool append_list_entry(process_table::ProcessTable& table, const NetworkFolder& folder, std::string& out);
  // {"name", "running", "shutting_down"[, "instance"][, "run_mode"]}, the stored rows from the
  // settings cache (or `settings`), the running test from a reading of its own (or `table`).
  nlohmann::ordered_json json();
  nlohmann::ordered_json json(process_table::ProcessTable& table,
                              const network_settings_cache::NetworkSettings& settings);
  // The text form of the network's instance id, or "" without one; leaves the caller's binding.
  std::string get_instance() override;

  // ---- Supervisor program file and commands: TrelNetworkProgram (trel_network_program.h) ----
  // ---- Running test, workers, start and stop (trel_network_runs.cpp) ----
  // Whether a "lumend" process has an argument holding "/" + name + ".trel" (a reading as fresh as
  // the call, or `table`); false at once when TESTING is set. When true and no stop command is
  // under way, starts the workers if none are registered (a failure is logged, tried again later).
  bool is_running() override;
  bool is_running(process_table::ProcessTable& table);
  // What is_running(table) answers, when answering it starts nothing (the network does not run, a
  // stop command is under way, or its workers and notification thread are all registered); nullopt
  // when it would start some. Takes no lock held while anything waits, so a caller that must not
  // block (an event loop) may ask once table.ready().
  std::optional<bool> is_running_if_started(process_table::ProcessTable& table);
  // A process table, not read yet, for the networks of one request: a WITHIN_WINDOW table,
  // invalidated by every start, stop, copy, rename and delete of this model.
  static process_table::ProcessTable running_processes();
  // Builds and starts the eleven workers unless registered, and the notification thread unless
  // registered. A worker or notification thread whose store connection is lost leaves the registry.
  void start_threads();
  // Publishes the stop text on every registered worker's channel, forgets the workers and monitor.
  void stop_threads() override;
  // Under the life-cycle lock: ALREADY_RUNNING_MESSAGE (409) for a running network that is not
  // being stopped; else waits while the network's stop command runs, answers 409 at once if the
  // running test then still finds it, else waits for the previous run's end steps and starts a new
  // run. Throws NotFound when the network's file is gone.
  ReplyPair start();
  // Under the life-cycle lock: NOT_RUNNING_MESSAGE (409) unless the network runs and no stop
  // command is under way, so of concurrent stops one succeeds.
  ReplyPair stop();
  // True while the last stop command launched for the network has not exited.
  bool is_shutting_down() override;
  // Forgets the network's pending stop command.
  void stop_tracking_shutting_down_state() override;
  // WatchedTrelnet: a fresh look at the network's file; supervisor_update.
  bool is_stored() override { return find(name) != nullptr; }
  void run_supervisor_update() override { supervisor_update(); }

  // Only make() constructs models (it registers them); the token keeps other code from doing so.
  class Token {
    friend class TrelNetworkModel;
    Token() = default;
  };
  TrelNetworkModel(std::string network_name, Token) : TrelNetworkProgram(std::move(network_name)) {}

 private:
  class PendingStop;
  struct Run;
  using PendingStops = std::vector<std::pair<std::string, std::shared_ptr<PendingStop>>>;
  bool is_process_running() const;                                  // a reading as fresh as the call; starts nothing
  nlohmann::ordered_json json(process_table::ProcessTable& table);  // the rows from the settings cache
  int _get_max_log_messages();
  static std::shared_ptr<KvSubscriberThread> make_log_worker(TrelNetworkModel& network);
  bool _start();
  bool _stop();
  // The latest run of each network: number and monitor (kept for the next start to wait for).
  static NamedRegistry<std::shared_ptr<const Run>>& runs();
  // How the previous run of a network ended, as far as a start is concerned.
  enum class Settling {
    SETTLED,        // no process of the network runs and its end steps are done
    STILL_RUNNING,  // a process of the network runs that no stop command of this service is ending
    TIMED_OUT,      // a stop command of this service did not end within RUN_SETTLE_LIMIT
  };
  // Waits, up to RUN_SETTLE_LIMIT, while a stop command of this service ends the network's process;
  // then, unless a process still runs, for the end steps of the last run's monitor.
  Settling settle_previous_run();
  // Drops every per-name entry of a network that has left its name (deleted or renamed away),
  // under that name's life-cycle lock: its run, pending stop, settings, kept replies and kept
  // database connections, and its notification thread. The notification history stays.
  static void forget_name(const std::string& name);
  // Ends the notification thread of `name` and its store connection and forgets it (a network
  // deleted or renamed away keeps none).
  static void end_notification_thread(const std::string& name);
  // Logs the first failure of a row to rebuild the workers at warning level, the rest at debug.
  std::atomic<bool> rebuild_failing_{false};
  static std::mutex& shutting_down_processes_mutex();
  static PendingStops& shutting_down_processes();  // guarded by shutting_down_processes_mutex
};

}  // namespace trel::models
