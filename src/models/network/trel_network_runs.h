// TrelNetworkRuns: the part of a network model that runs the network (trel_network_runs.cpp): the
// running test, the start and stop of its supervised lumend process, the pending stop commands,
// and the worker threads of the service that serve a running network. Between TrelNetworkProgram
// (the program file and supervisor commands) and TrelNetworkModel, which is what other code uses.
//
// Thread-safety: every member may be called from any thread. The worker, monitor, notification
// thread and run tables are class-level registries keyed by name; each guards each single lookup,
// insertion or removal with its own mutex, never held across a whole operation nor while another
// lock is taken; the pending stop commands have their own leaf lock. They are never destroyed, so
// the detached worker and monitor threads may use them up to the end of the process. start and
// stop run under the name's life-cycle lock (models/network/trel_networks.h).
//
// Runs: every successful start begins a run with a number of its own. The run monitor acts for its
// run only: once a newer run has begun, it no longer touches the registry entries, workers or
// program file of the network. A start waits (bounded) until the previous run has settled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kept/process_table.h"
#include "kv_subscriber_thread.h"
#include "models/network/named_registry.h"
#include "models/network/trel_network_program.h"
#include "trelnet_watch_thread.h"

namespace trel::models {

class TrelNetworkRegistry;  // models/network/trel_network_registry.h

// The workers of one network: thread key to worker, in THREAD_CLASSES order. Registered as an
// immutable snapshot, so readers on other threads never see it change under them.
using WorkerMap = std::vector<std::pair<std::string, std::shared_ptr<KvSubscriberThread>>>;

class TrelNetworkRuns : public TrelNetworkProgram, public std::enable_shared_from_this<TrelNetworkRuns> {
  friend class TrelNetworkRegistry;   // table_sizes counts the run tables
  friend class TrelNetworkRunAccess;  // the list, the description, the run monitor and the tests
  // Builds the worker of one thread key for a network (the log worker also reads its limit).
  using WorkerFactory = std::shared_ptr<KvSubscriberThread> (*)(TrelNetworkRuns& network);
  struct ThreadClass {
    std::string_view key;
    WorkerFactory make;
  };
  // The eleven worker classes, in the order in which a network's workers are built and started.
 public:
  static const std::vector<ThreadClass>& THREAD_CLASSES();

  // ---- Class-level registries (keyed by network name) ----
  static NamedRegistry<std::shared_ptr<const WorkerMap>>& threads();
  static NamedRegistry<std::shared_ptr<TrelnetWatchThread>>& monitoring_threads();
  static NamedRegistry<std::shared_ptr<KvSubscriberThread>>& notification_threads();

  // ---- Running test, workers, start and stop ----
  // running(START) with a reading as fresh as the call and TESTING as it is now.
  bool is_running();
  // Builds and starts the eleven workers unless registered, and the notification thread unless
  // registered. A worker or notification thread whose store connection is lost leaves the registry.
  void start_threads();
  // Publishes the stop text on every registered worker's channel, forgets the workers and monitor.
  void stop_threads();
  // Under the life-cycle lock: ALREADY_RUNNING_MESSAGE (409) for a running network that is not
  // being stopped; else waits while the network's stop command runs, answers 409 at once if the
  // running test then still finds it, else waits for the previous run's end steps and starts a new
  // run. Throws NotFound when the network's file is gone. Every failure (the supervisor, the store,
  // the program file) answers START_FAILED_MESSAGE (500) with its cause in the log, after ending
  // what the start began; so does a start that finds LIFE_CYCLE_WAITERS operations of the network
  // waiting for the lock already, at once.
  ReplyPair start();
  // Under the life-cycle lock: NOT_RUNNING_MESSAGE (409) unless the network runs and no stop
  // command is under way, so of concurrent stops one succeeds. STOP_FAILED_MESSAGE (500), with the
  // cause in the log, when the supervisor does not run the process (its status query does not
  // answer 0: a process outside the supervisor, a supervisor that cannot be reached) or a step of
  // the stop fails; the run then counts as not stopped by its user. Busy as start.
  ReplyPair stop();
  // True while the last stop command launched for the network has not exited.
  bool is_shutting_down();
  // Forgets the network's pending stop command.
  void stop_tracking_shutting_down_state();

 protected:
  explicit TrelNetworkRuns(std::string network_name) : TrelNetworkProgram(std::move(network_name)) {}
  // Drops every per-name entry of a network that has left its name (deleted or renamed away),
  // under that name's life-cycle lock, once the monitor of its last run has ended: its
  // notification history, registration, run, pending stop, settings, kept replies and kept
  // database connections, and its notification thread.
  static void forget_name(const std::string& name);

 private:
  // The worker of `thread_key` of a network, or null (for the resources that read data_items).
  static std::shared_ptr<KvSubscriberThread> worker(const std::string& name, std::string_view thread_key);
  // The number of the network's latest run in this process (0 before its first start).
  std::uint64_t current_run() const;
  // What the running test does beside answering, for a network that runs.
  enum class Workers {
    START,    // starts its workers and notification thread unless registered or a stop is under way
    DECLINE,  // answers nullopt where START would start some: takes no lock held while anything waits
    LEAVE,    // starts nothing
  };
  // The running test, the one answer to "does this network run": whether a "lumend" process has an
  // argument holding "/" + name + ".trel", as `table` answers it; false at once, reading nothing,
  // when `testing` (TESTING as the caller read it: a list reads it once a request, not once a
  // network). Then does what `workers` says (a failure to start them is logged and tried again at
  // the next test). Nullopt only with DECLINE, for a running network, no stop under way, whose
  // workers or notification thread are not all registered: a caller that must not block (an event
  // loop) asks once table.ready() and leaves such a network to a thread that may.
  std::optional<bool> running(process_table::ProcessTable& table, Workers workers, bool testing);
  // True while a stop command launched by this service may be under way for some network (false
  // means is_shutting_down answers false for every network, asking none).
  static bool stops_pending();
  // A process table, not read yet, for the networks of one request: a WITHIN_WINDOW table,
  // invalidated by every start, stop, copy, rename and delete of this model.
  static process_table::ProcessTable running_processes();
  // True when the last stop command launched for the network has ended with a failure.
  bool stop_command_failed();
  class PendingStop;
  struct Run;
  using PendingStops = std::vector<std::pair<std::string, std::shared_ptr<PendingStop>>>;
  int _get_max_log_messages();
  static std::shared_ptr<KvSubscriberThread> make_log_worker(TrelNetworkRuns& network);
  bool _start();
  bool _stop();
  // What a failed start leaves: autostart switched off (when asked; with a supervisor update), the
  // network's store keys removed, its workers ended. A step that fails is logged; the next start
  // makes it good.
  void undo_start(bool switch_autostart_off);
  // Ends the registered workers of `name` (the stop text, or their own end where the store cannot
  // be reached) and forgets them, and the monitor's entry when forget_monitor. Never throws.
  static void end_workers(const std::string& name, bool forget_monitor = true);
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
  // Ends the notification thread of `name` and its store connection and forgets it (a network
  // deleted or renamed away keeps none).
  static void end_notification_thread(const std::string& name);
  // Logs the first failure of a row to rebuild the workers at warning level, the rest at debug.
  std::atomic<bool> rebuild_failing_{false};
  static std::mutex& shutting_down_processes_mutex();
  static PendingStops& shutting_down_processes();  // guarded by shutting_down_processes_mutex
};

// The run state of a network beyond its life-cycle operations, for the few that read it: the
// network list and description (the running test with its worker choice, the process table of one
// request, the pending stops), the run monitor's view (the run number, the failed stop command, the
// supervisor update) and the tests. Each call forwards inline to the network's own.
class TrelNetworkRunAccess {
 public:
  using Workers = TrelNetworkRuns::Workers;
  static std::optional<bool> running(TrelNetworkRuns& network, process_table::ProcessTable& table, Workers workers,
                                     bool testing) {
    return network.running(table, workers, testing);
  }
  static bool stops_pending() { return TrelNetworkRuns::stops_pending(); }
  static process_table::ProcessTable running_processes() { return TrelNetworkRuns::running_processes(); }
  static std::shared_ptr<KvSubscriberThread> worker(const std::string& name, std::string_view thread_key) {
    return TrelNetworkRuns::worker(name, thread_key);
  }
  static std::uint64_t current_run(const TrelNetworkRuns& network) { return network.current_run(); }
  static bool stop_command_failed(TrelNetworkRuns& network) { return network.stop_command_failed(); }
  static void supervisor_update(TrelNetworkRuns& network) { network.supervisor_update(); }
};

}  // namespace trel::models
