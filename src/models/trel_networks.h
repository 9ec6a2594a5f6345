// The network configurations of this host. A TrelNetworkModel stands for one network, known by its
// name: its database file TREL_NETWORK_DIR/<name>TREL_NETWORK_EXT, its supervisor program file, the
// supervised lumend process that runs it, and the worker threads of the service that serve it.
// Everything a network has at run time lives in class-level registries keyed by name, so two models
// of one name are interchangeable.
//
// Thread-safety: every member may be called from any thread. Each registry guards each single
// lookup, insertion or removal with its own mutex, which is never held across a whole operation nor
// while another lock is taken; the pending stop commands have their own leaf lock. Models are owned
// by std::shared_ptr and stay usable after they have left the registry. The life-cycle operations
// of one network name (create, start, stop, copy, rename, delete, truncate_log) run one at a time in
// the process under that name's life-cycle lock, the outermost lock of all (two names are locked in
// name order); operations on different networks run in parallel. A name's lock exists while an
// operation holds or waits for it. The registries and the table of life-cycle locks are never
// destroyed, so the detached worker and monitor threads may use them up to the very
// end of the process.
//
// Runs: every successful start begins a run with a number of its own. The run monitor acts for its
// run only: once a newer run has begun, it no longer touches the registry entries, workers or
// program file of the network. A start waits (bounded) until the previous run has settled.
//
// A model exists only for a name that passes is_valid_name, so every file path, store key and
// command built from a model's name is built from a checked name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv_subscriber_thread.h"
#include "models/network_settings_cache.h"
#include "process_table.h"
#include "trelnet_watch_thread.h"

namespace trel::models {

// A JSON body with its HTTP status, as the life-cycle operations return it to the REST layer, which
// sends it unchanged.
struct ReplyPair {
  nlohmann::ordered_json body;
  int status = 200;
  bool operator==(const ReplyPair&) const = default;
};

// A map from name to value that keeps the order of insertion: replacing the value of a present name
// keeps its place, a name removed and added again goes to the end. Each member is one locked step.
template <typename T>
class NamedRegistry {
 public:
  // The value under `name`, or a default-constructed T (null) when absent.
  T get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : entries_) {
      if (key == name) return value;
    }
    return T{};
  }
  bool contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == name) return true;
    }
    return false;
  }
  // Sets the value of `name`, replacing a present one in place.
  void put(const std::string& name, T value) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(name, std::move(value));
  }
  // Adds `name` with `value` only when absent; true when it was added.
  bool put_if_absent(const std::string& name, T value) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == name) return false;
    }
    entries_.emplace_back(name, std::move(value));
    return true;
  }
  // Replaces the value of `name` only while it still equals `expected` (absent counts as T{}).
  bool replace_if(const std::string& name, const T& expected, T value) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.first == name) {
        if (!(entry.second == expected)) return false;
        entry.second = std::move(value);
        return true;
      }
    }
    if (!(expected == T{})) return false;
    entries_.emplace_back(name, std::move(value));
    return true;
  }
  // Removes `name` only while its value equals `expected`; true when it was removed.
  bool erase_if(const std::string& name, const T& expected) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == name) {
        if (!(it->second == expected)) return false;
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Removes `name`; true when it was present.
  bool erase(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == name) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, T>> entries_;  // in insertion order
};

// The workers of one network: thread key to worker, in THREAD_CLASSES order. Registered as an
// immutable snapshot, so readers on other threads never see it change under them.
using WorkerMap = std::vector<std::pair<std::string, std::shared_ptr<KvSubscriberThread>>>;

// The network directory (TREL_NETWORK_DIR), open for one request: its scan and the status of its
// files are read relative to it, so a list of many networks walks the directory's path once.
class NetworkFolder {
 public:
  // Opens the directory; throws trel::Error when it cannot be opened.
  NetworkFolder();
  ~NetworkFolder();
  NetworkFolder(const NetworkFolder&) = delete;
  NetworkFolder& operator=(const NetworkFolder&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class TrelNetworkModel : public WatchedTrelnet, public std::enable_shared_from_this<TrelNetworkModel> {
 public:
  // ---- Names ----
  // The characters a network name may hold: a-z, A-Z, 0-9, "-" and "_", in this order.
  static constexpr std::string_view allowed_name_characters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  static constexpr std::size_t NAME_MAX_LENGTH = 100;

  // ---- Replies ----
  static constexpr std::string_view RUNNING_TRELNET_MESSAGE = "Can not execute {} request on a running TRELNet.";
  static constexpr std::string_view INVALID_NAME_MESSAGE =
      "The provided TRELNet name must be between 1 and 100 characters.";
  static constexpr std::string_view ALREADY_RUNNING_MESSAGE = "Can not start a TRELNet that is already running.";
  static constexpr std::string_view START_FAILED_MESSAGE = "Trelnet start failed";
  static constexpr std::string_view NOT_RUNNING_MESSAGE = "Can not stop a TRELNet that is not running.";
  static constexpr std::string_view STOP_FAILED_MESSAGE = "Trelnet stop failed";
  static constexpr std::string_view TRUNCATE_FAILED_MESSAGE = "Could not truncate the log for this TRELNet.";
  static constexpr std::string_view DESTINATION_EXISTS_MESSAGE = "The destination TRELNet already exists.";
  static constexpr std::string_view DESTINATION_RESERVED_MESSAGE =
      "Requested name for the destination TRELNet is reserved.";
  static constexpr std::string_view SAME_NAME_MESSAGE = "The source and destination TRELNets have the same name.";
  static constexpr std::string_view INVALID_FILE_NAME_MESSAGE = "Detected invalid file name, remove: {}";

  // {"status": "success"} with 200: what start, stop, copy and truncate_log answer on success.
  static inline const ReplyPair SUCCESS_MESSAGE{nlohmann::ordered_json{{"status", "success"}}, 200};
  // {"message": INVALID_NAME_MESSAGE, "classification": 1 (ERROR)} with 409.
  static const ReplyPair INVALID_NAME_ERROR;
  // RUNNING_TRELNET_MESSAGE with its placeholder filled by a verb phrase ("patch role").
  static std::string running_trelnet_message(std::string_view verb_phrase);

  // ---- Thread keys, in THREAD_CLASSES order ----
  static constexpr std::string_view DEVICE_CONNECTIVITY_THREAD_KEY = "device_connectivity_thread";
  static constexpr std::string_view DEVICE_HEALTH_THREAD_KEY = "device_health_thread";
  static constexpr std::string_view FIRMWARE_UPDATE_THREAD_KEY = "firmware_update_thread";
  static constexpr std::string_view FIRMWARE_VERSION_THREAD_KEY = "firmware_version_thread";
  static constexpr std::string_view INSTANCE_ID_THREAD_KEY = "instance_id_thread";
  static constexpr std::string_view LAST_KNOWN_POSITIONS_THREAD_KEY = "last_known_positions_thread";
  static constexpr std::string_view LOG_THREAD_KEY = "log_thread";
  static constexpr std::string_view RX_TX_LOCK_THREAD_KEY = "tx_tx_lock_thread";
  static constexpr std::string_view CALIBRATION_STATUS_THREAD_KEY = "calibration_status_thread";
  static constexpr std::string_view CALIBRATION_VERIFICATION_STATUS_THREAD_KEY =
      "calibration_verification_status_thread";
  static constexpr std::string_view PERSISTENT_PROPERTIES_THREAD_KEY = "persistent_properties_thread";

  // Builds the worker of one thread key for a network (the log worker also reads its limit).
  using WorkerFactory = std::shared_ptr<KvSubscriberThread> (*)(TrelNetworkModel& network);
  struct ThreadClass {
    std::string_view key;
    WorkerFactory make;
  };
  // The eleven worker classes, in the order in which a network's workers are built and started.
  static const std::vector<ThreadClass>& THREAD_CLASSES();

  // ---- Registry ----
  // The model of `name`, registered in networks (replacing a model of that name). Throws
  // BadRequest (INVALID_NAME_MESSAGE) for a name that fails is_valid_name.
  static std::shared_ptr<TrelNetworkModel> make(const std::string& name);
  // The model of the stored network `name` (registered when it was not), or null when no file of
  // that name is in the network directory (a registered model then leaves the registry), the name
  // fails is_valid_name or is the template's. Looks at that one file only. Throws trel::Error when
  // the directory cannot be reached.
  static std::shared_ptr<TrelNetworkModel> find(std::string_view name);
  // Scans the network directory and answers the registered models in registration order. A file
  // whose stem fails is_valid_name, and the template BASE_NETWORK_FILE, are skipped.
  static std::vector<std::shared_ptr<TrelNetworkModel>> all();
  // The same, scanning the open `folder`.
  static std::vector<std::shared_ptr<TrelNetworkModel>> all(const NetworkFolder& folder);
  // Removes what an interrupted copy left in the network directory: temporary database copies
  // (NAME + TREL_NETWORK_EXT + ".tmp-" and six letters or digits) and their SQLite journals, and
  // nothing else. For the start-up, before any copy of this process begins. Answers how many were
  // removed; a directory that cannot be listed is logged and left.
  static std::size_t remove_leftover_copies();
  // TREL_NETWORK_DIR + "/" + name + TREL_NETWORK_EXT; checks nothing.
  static std::string path_for(std::string_view name);
  // True for 1 to NAME_MAX_LENGTH characters, each one of allowed_name_characters; false for null.
  static bool is_valid_name(std::optional<std::string_view> potential_name);

  // ---- Class-level registries (keyed by network name) ----
  static NamedRegistry<std::shared_ptr<TrelNetworkModel>>& networks();
  static NamedRegistry<std::shared_ptr<const WorkerMap>>& threads();
  static NamedRegistry<std::shared_ptr<TrelnetWatchThread>>& monitoring_threads();
  static NamedRegistry<std::shared_ptr<KvSubscriberThread>>& notification_threads();
  // The worker of `thread_key` of a network, or null (for the resources that read data_items).
  static std::shared_ptr<KvSubscriberThread> worker(const std::string& name, std::string_view thread_key);
  // The entries of the per-name tables that the model keeps: each holds only names of stored
  // networks (and, for the life-cycle locks, names that an operation holds or waits for), so a
  // deleted or renamed-away network leaves nothing behind. For tests.
  struct TableSizes {
    std::size_t networks = 0, life_cycle_locks = 0, runs = 0, pending_stops = 0, settings_cache = 0;
  };
  static TableSizes table_sizes();
  // The number of the network's latest run in this process (0 before its first start).
  std::uint64_t current_run() const;

  // The network's name, never changed.
  const std::string name;

  // ---- Create, copy, rename, delete ----
  // Makes a new network from the template database, with the settings rows "run_mode" (run_mode,
  // or "mt" when empty or null) and "static_server_id" (instance, unchanged), committed. False for
  // the reserved name BASE_NETWORK_FILE. Throws BadRequest for an invalid name, Conflict when a
  // database file of that name exists (it is never replaced), trel::Error/StorageError otherwise.
  // Leaves the calling thread's unit of work bound to the new network.
  static bool create(const std::string& name, const std::optional<std::string>& run_mode,
                     const std::string& instance);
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

  // ---- Description ----
  // The network's entry in a list of networks: json(table), or null when the network's file
  // vanished meanwhile; a network whose database cannot be read is listed as {"name", "running",
  // "shutting_down", "error"} and the fault logged, so one broken file never fails a whole list.
  // With `folder`, the network's file is looked at relative to it.
  std::optional<nlohmann::ordered_json> list_entry(process_table::ProcessTable& table,
                                                   const NetworkFolder* folder = nullptr);
  // {"name", "running", "shutting_down"[, "instance"][, "run_mode"]}; reads in a unit of work of
  // its own and leaves the caller's binding as it was.
  nlohmann::ordered_json json();
  // The same, with the running test answered from `table`: one reading of the process table
  // serves every network that one request describes (see running_processes).
  nlohmann::ordered_json json(process_table::ProcessTable& table);
  // The same from `settings`, the network's stored rows as network_settings_cache::get answered
  // them for this request (for a caller that reads other rows of them too).
  nlohmann::ordered_json json(process_table::ProcessTable& table,
                              const network_settings_cache::NetworkSettings& settings);
  // The text form of the network's instance id, or "" without one. Reads in a unit of work of its
  // own and leaves the caller's binding as it was.
  std::string get_instance() override;

  // ---- Supervisor program file and commands ----
  // SUPERVISOR_PREFIX + name + CONF_FILE_EXT.
  std::string _get_conf_file_path() const;
  // The program file's whole text; throws trel::Error when it cannot be read.
  std::string _get_conf_file_data() const;
  // Creates the program file from the template ("CONFIG_NAME" replaced by the name) when nothing
  // exists at its path, then runs "supervisorctl update". An existing file is never touched.
  void _ensure_valid_supervisor_conf();
  // Appends the template's last line for each of SUPERVISOR_SETTING_KEYS that the file lacks.
  void _handle_new_supervisor_settings();
  // Replaces every old_str by new_str in the program file (rewritten atomically), then runs
  // "supervisorctl update" when update_immediately is true.
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update_immediately) override;
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str) {
    replace_in_conf_file(old_str, new_str, true);
  }
  // The argument list of a supervisor action on this network: the supervisor form on hosts whose
  // kernel version text holds "UBUNTU" (any case), else the manager-script form through sudo.
  // Null (with a message on standard output) for a name with a blank.
  std::optional<std::vector<std::string>> _generate_command(std::string_view action) const;
  // Exit status of the supervisor "status" command (0: running); null when no command can be
  // formed. Creates a missing program file first.
  std::optional<int> get_status_code() override;
  // SUCCESS_MESSAGE when the network log was emptied, else the 409 TRUNCATE_FAILED_MESSAGE reply.
  ReplyPair truncate_log();
  bool _truncate_log();
  // Runs "supervisorctl update" (with -c SUPERVISORCTL_CONFIG when set), waiting for it and
  // ignoring its exit status.
  static void supervisor_update();

  // ---- Running test and workers ----
  // Whether a "lumend" process has an argument holding "/" + name + ".trel"; false at once when
  // TESTING is set. When true and no stop command is under way, starts the workers if none are
  // registered; a failure to start them (the store unreachable) is logged and tried again at the
  // next call.
  bool is_running() override;
  // The same, answered from `table` (read at its first question) instead of a reading of its own.
  bool is_running(process_table::ProcessTable& table);
  // A process table, not read yet, for the running tests of the networks of one request: a
  // WITHIN_WINDOW table, invalidated by every start, stop, copy, rename and delete of this model.
  static process_table::ProcessTable running_processes();
  // Whether a "lumend" process of the network exists; starts nothing.
  bool is_process_running() const;
  // Builds and starts the eleven workers unless registered, and the notification thread unless
  // registered. A worker or notification thread whose store connection is lost leaves the registry
  // (logged), so the next call builds them again.
  void start_threads();
  // Publishes the stop text on every registered worker's channel, forgets the workers and the
  // run monitor.
  void stop_threads() override;
  int _get_max_log_messages();

  // ---- Start and stop ----
  // Under the life-cycle lock: ALREADY_RUNNING_MESSAGE (409) for a running network that is not
  // being stopped; else waits until the previous run has settled (its stop command and process
  // ended, its monitor done), then starts a new run. Throws NotFound when the network's file is
  // gone (renamed or deleted while the start waited for the lock).
  ReplyPair start();
  // Under the life-cycle lock: NOT_RUNNING_MESSAGE (409) unless the network runs and no stop
  // command is under way, so of concurrent stops one succeeds.
  ReplyPair stop();
  bool _start();
  bool _stop();

  // ---- Pending stop commands ----
  // True while the last stop command launched for the network has not exited.
  bool is_shutting_down() override;
  // Forgets the network's pending stop command.
  void stop_tracking_shutting_down_state() override;

  // ---- WatchedTrelnet ----
  const std::string& network_name() const override { return name; }
  bool is_stored() override { return find(name) != nullptr; }
  void run_supervisor_update() override { supervisor_update(); }

  // Only make() constructs models (it registers them); the token keeps other code from doing so.
  class Token {
    friend class TrelNetworkModel;
    Token() = default;
  };
  TrelNetworkModel(std::string network_name, Token) : name(std::move(network_name)) {}

 private:
  class PendingStop;
  struct Run;
  using PendingStops = std::vector<std::pair<std::string, std::shared_ptr<PendingStop>>>;
  // The latest run of each network: its number and monitor (kept after stop_threads forgot the
  // monitor, so that the next start can wait for it).
  static NamedRegistry<std::shared_ptr<const Run>>& runs();
  // Drops every per-name entry of a network that has left its name (deleted or renamed away),
  // under that name's life-cycle lock. The notification history stays.
  static void forget_name(const std::string& name);
  // Waits, up to RUN_SETTLE_LIMIT, until the previous run has settled; false when it did not.
  bool settle_previous_run();
  // Logs the first failure of a row to rebuild the workers at warning level, the rest at debug.
  std::atomic<bool> rebuild_failing_{false};
  static std::mutex& shutting_down_processes_mutex();
  static PendingStops& shutting_down_processes();  // guarded by shutting_down_processes_mutex
};

// Module constants of the network model.
// Supervisor settings that a program file must carry; a file lacking one gets the template's line.
inline constexpr std::array<std::string_view, 3> SUPERVISOR_SETTING_KEYS = {"stopwaitsecs", "startsecs", "exitcodes"};
// The exit status of "systemctl is-enabled pimd" that means enabled.
inline constexpr int IS_ENABLED__TRUE = 0;

}  // namespace trel::models
