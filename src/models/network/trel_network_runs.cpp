#include "models/network/trel_network_runs.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "device_health_thread.h"
#include "kept/kept_files.h"
#include "kv_handler.h"
#include "models/network/internal/trel_network_internals.h"
#include "models/network/trel_network_registry.h"
#include "models/network/trel_networks.h"
#include "models/notifications.h"
#include "outside/outside_threads.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "trelnet_kv_converter.h"

namespace trel::models {

using namespace detail;

namespace {

// The number of entries of shutting_down_processes, written under its mutex at every change: the
// running test of a list asks about every network, and most of the time no stop is pending.
std::atomic<std::size_t>& pending_stop_count() {
  static NoDestructor<std::atomic<std::size_t>> count(0);
  return *count;
}

}  // namespace

// ---- Worker registries ----

// The registries below are made on first use and never destroyed (see the header).

NamedRegistry<std::shared_ptr<const WorkerMap>>& TrelNetworkRuns::threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<const WorkerMap>>> registry;
  return *registry;
}

NamedRegistry<std::shared_ptr<TrelnetWatchThread>>& TrelNetworkRuns::monitoring_threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<TrelnetWatchThread>>> registry;
  return *registry;
}

NamedRegistry<std::shared_ptr<KvSubscriberThread>>& TrelNetworkRuns::notification_threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<KvSubscriberThread>>> registry;
  return *registry;
}

std::shared_ptr<KvSubscriberThread> TrelNetworkRuns::worker(const std::string& name, std::string_view thread_key) {
  auto workers = threads().get(name);
  if (!workers) return nullptr;
  for (const auto& [key, thread] : *workers) {
    if (key == thread_key) return thread;
  }
  return nullptr;
}

// ---- Runs ----

struct TrelNetworkRuns::Run {
  std::uint64_t number = 0;
  std::shared_ptr<TrelnetWatchThread> monitor;  // null until the run's start has succeeded
};

NamedRegistry<std::shared_ptr<const TrelNetworkRuns::Run>>& TrelNetworkRuns::runs() {
  static NoDestructor<NamedRegistry<std::shared_ptr<const Run>>> registry;
  return *registry;
}

std::uint64_t TrelNetworkRuns::current_run() const {
  auto run = runs().get(name);
  return run ? run->number : 0;
}

// How long a delete or rename waits for the monitor of the name's last run to end.
constexpr std::chrono::seconds FORGET_WAIT_LIMIT{60};

TrelNetworkRegistry::TableSizes TrelNetworkRegistry::table_sizes() {
  TableSizes sizes;
  sizes.networks = networks().names().size();
  sizes.life_cycle_locks = life_cycle_lock_count();
  sizes.runs = TrelNetworkRuns::runs().names().size();
  {
    std::lock_guard lock(TrelNetworkRuns::shutting_down_processes_mutex());
    sizes.pending_stops = TrelNetworkRuns::shutting_down_processes().size();
  }
  sizes.settings_cache = kept_files::size();
  sizes.notification_histories = NotificationsModel::names_held();
  return sizes;
}

void TrelNetworkRuns::forget_name(const std::string& name) {
  // The monitor of the name's last run finishes its end steps (the workers stopped) first: once the
  // run is forgotten it would act for its run no more.
  if (auto run = runs().get(name); run && run->monitor && run->monitor->started()) {
    if (!run->monitor->join(FORGET_WAIT_LIMIT)) {
      TREL_LOG_WARN(logger(), "the monitor of TRELNet {} did not end within {} s", name, FORGET_WAIT_LIMIT.count());
    }
  }
  // After the monitor, whose last step records "<name> stopped.": a network that left its name
  // leaves no history under it (memory would grow under churn of names), and a network stored
  // under the name again begins a history of its own.
  NotificationsModel::remove_trelnet(name);
  TrelNetworkRegistry::networks().erase(name);
  runs().erase(name);
  {
    std::lock_guard lock(shutting_down_processes_mutex());
    auto& table = shutting_down_processes();
    table.erase(std::remove_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; }),
                table.end());
    pending_stop_count().store(table.size());
  }
  kept_files::forget(db::network_path(name));
  db::drop_connections(db::network_path(name));
  // Workers left by a start that failed, or built by a running test, end with the name.
  end_workers(name);
  end_notification_thread(name);
  // The store lock of the name goes with it; a store that cannot be reached now keeps it, which a
  // later start under the name resets when it fails on it.
  try {
    KvHandler::kv_handler().del(KvHandler::lock_key(name));
    KvHandler::kv_handler().del(KvHandler::lock_start_key(name));
  } catch (const std::exception& e) {
    TREL_LOG_WARN(logger(), "cannot remove the store lock keys of {}: {}", name, e.what());
  }
}

void TrelNetworkRuns::end_notification_thread(const std::string& name) {
  auto thread = notification_threads().get(name);
  if (!thread || !notification_threads().erase_if(name, thread)) return;
  // Its thread and its store connection end with the stop text; a thread that lost the store has
  // ended already. The next start of a network stored under the name builds one again.
  try {
    if (!thread->connection_lost()) KvHandler::reliable_publish(thread->channel, KvSubscriberThread::STOP_MESSAGE);
  } catch (const std::exception& e) {
    TREL_LOG_WARN(logger(), "cannot stop the notification thread of {}: {}", name, e.what());
    thread->end();
  }
}

// ---- Running test and workers ----

namespace {

template <typename Worker>
std::shared_ptr<KvSubscriberThread> make_worker(TrelNetworkRuns& network) {
  return std::make_shared<Worker>(network.name);
}

// Called by each worker of `lost` whose store connection failed: once every worker of the set has
// lost it (the store went away), the set leaves the registry, so that the next running test builds
// the workers again. A set of which some workers still listen stays, so no worker runs twice.
void forget_lost_workers(const std::string& name, const std::weak_ptr<const WorkerMap>& lost) {
  auto workers = lost.lock();
  if (!workers) return;
  for (const auto& [key, worker] : *workers) {
    if (!worker->connection_lost()) return;
  }
  if (TrelNetworkRuns::threads().erase_if(name, workers)) {
    TREL_LOG_WARN(logger(), "the workers of {} lost the store and leave the registry", name);
  }
}

}  // namespace

std::shared_ptr<KvSubscriberThread> TrelNetworkRuns::make_log_worker(TrelNetworkRuns& network) {
  return std::make_shared<GetLogThread>(network.name, network._get_max_log_messages());
}

const std::vector<TrelNetworkRuns::ThreadClass>& TrelNetworkRuns::THREAD_CLASSES() {
  static const NoDestructor<std::vector<ThreadClass>> classes(std::vector<ThreadClass>{
      {DEVICE_CONNECTIVITY_THREAD_KEY, &make_worker<DeviceConnectivityThread>},
      {DEVICE_HEALTH_THREAD_KEY, &make_worker<DeviceHealthThread>},
      {FIRMWARE_UPDATE_THREAD_KEY, &make_worker<FirmwareUpdateThread>},
      {FIRMWARE_VERSION_THREAD_KEY, &make_worker<FirmwareVersionThread>},
      {INSTANCE_ID_THREAD_KEY, &make_worker<InstanceIdThread>},
      {LAST_KNOWN_POSITIONS_THREAD_KEY, &make_worker<LastKnownPositionsThread>},
      {LOG_THREAD_KEY, &make_log_worker},
      {RX_TX_LOCK_THREAD_KEY, &make_worker<RxTxLockThread>},
      {CALIBRATION_STATUS_THREAD_KEY, &make_worker<CalibrationStatusThread>},
      {CALIBRATION_VERIFICATION_STATUS_THREAD_KEY, &make_worker<CalibrationVerificationStatusThread>},
      {PERSISTENT_PROPERTIES_THREAD_KEY, &make_worker<PersistentPropertiesThread>},
  });
  return *classes;
}

process_table::ProcessTable TrelNetworkRuns::running_processes() {
  return process_table::ProcessTable(std::string(NETWORK_PROGRAM_NAME), std::string(RUNNING_PATTERN_SUFFIX),
                                     process_table::Freshness::WITHIN_WINDOW);
}

bool TrelNetworkRuns::is_running() {
  auto table = processes_now();
  return *running(table, Workers::START, configs::TESTING());
}

std::optional<bool> TrelNetworkRuns::running(process_table::ProcessTable& table, Workers workers, bool testing) {
  if (testing || !table.runs(name)) return false;
  // While a stop command runs, the ending process gets no new workers.
  if (workers == Workers::LEAVE || is_shutting_down()) return true;
  if (workers == Workers::DECLINE) {
    if (!threads().contains(name) || !notification_threads().contains(name)) return std::nullopt;
    return true;
  }
  try {
    start_threads();
    rebuild_failing_.store(false);
  } catch (const Error& e) {
    // The store may be away for a while; the next running test (the monitor polls) tries again.
    if (rebuild_failing_.exchange(true)) {
      TREL_LOG_DEBUG(logger(), "the workers of {} cannot be started yet: {}", name, e.what());
    } else {
      TREL_LOG_WARN(logger(), "the workers of {} cannot be started: {}", name, e.what());
    }
  }
  return true;
}

bool TrelNetworkRuns::stops_pending() { return pending_stop_count().load() != 0; }

int TrelNetworkRuns::_get_max_log_messages() {
  try {
    // A unit of work of its own: the caller's binding (a list being described) stays as it was.
    db::ScopedSession session(name);
    auto limit = setting_row(MAX_LOG_MESSAGES_KEY);
    if (!limit) return MAX_LOG_MESSAGES__DEFAULT;
    const std::int64_t value = limit->value_int();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return MAX_LOG_MESSAGES__DEFAULT;
    }
    return static_cast<int>(value);
  } catch (const std::exception&) {
    return MAX_LOG_MESSAGES__DEFAULT;
  }
}

void TrelNetworkRuns::start_threads() {
  // The empty map is registered first, so that a concurrent caller finds the entry and builds
  // nothing.
  auto placeholder = std::make_shared<const WorkerMap>();
  if (threads().put_if_absent(name, placeholder)) {
    auto workers = std::make_shared<WorkerMap>();
    try {
      for (const auto& thread_class : THREAD_CLASSES()) {
        workers->emplace_back(std::string(thread_class.key), thread_class.make(*this));
      }
    } catch (...) {
      // The workers built so far stay registered, so that stop_threads reaches them.
      threads().replace_if(name, placeholder, workers);
      throw;
    }
    const std::weak_ptr<const WorkerMap> registered = workers;
    for (const auto& [key, worker] : *workers) {
      worker->set_connection_lost_handler([network = name, registered] { forget_lost_workers(network, registered); });
    }
    // Workers are started only while they are the registered ones (a concurrent stop_threads may
    // have dropped the entry meanwhile; those workers would never get a stop text).
    if (threads().replace_if(name, placeholder, workers)) {
      size_t started = 0;
      try {
        for (const auto& [key, worker] : *workers) {
          worker->start();
          ++started;
        }
      } catch (...) {
        // A worker that could not subscribe: drop the entry (so a later call builds them all
        // again) and stop the ones already listening, as far as the store still answers.
        threads().erase_if(name, workers);
        for (size_t i = 0; i < started; ++i) {
          try {
            KvHandler::reliable_publish((*workers)[i].second->channel, KvSubscriberThread::STOP_MESSAGE);
          } catch (const std::exception& e) {
            TREL_LOG_WARN(logger(), "cannot stop worker {} of {}: {}", (*workers)[i].first, name, e.what());
          }
        }
        throw;
      }
    }
  }
  if (!notification_threads().contains(name)) {
    auto notification_thread = std::make_shared<NotificationThread>(name);
    const std::weak_ptr<KvSubscriberThread> lost = notification_thread;
    notification_thread->set_connection_lost_handler([network = name, lost] {
      if (auto thread = lost.lock(); thread && notification_threads().erase_if(network, thread)) {
        TREL_LOG_WARN(logger(), "the notification thread of {} lost the store and leaves the registry", network);
      }
    });
    if (notification_threads().put_if_absent(name, notification_thread)) {
      try {
        notification_thread->start();
      } catch (...) {
        // Not started: let a later call build it again.
        notification_threads().erase_if(name, notification_thread);
        throw;
      }
    }
  }
}

void TrelNetworkRuns::end_workers(const std::string& name, bool forget_monitor) {
  if (auto workers = threads().get(name); workers && threads().erase_if(name, workers)) {
    bool store_answers = true;  // after the first failure the others end without the store
    for (const auto& [key, worker] : *workers) {
      if (worker->connection_lost()) continue;
      if (!worker->listening()) {  // of a build still under way: no stop text can reach it
        worker->end();
        continue;
      }
      if (store_answers) {
        try {
          KvHandler::reliable_publish(worker->channel, KvSubscriberThread::STOP_MESSAGE);
          continue;
        } catch (const std::exception& e) {
          TREL_LOG_WARN(logger(), "cannot send the stop text to the workers of {}, they end without it: {}", name,
                        e.what());
          store_answers = false;
        }
      }
      worker->end();
    }
  }
  if (forget_monitor) monitoring_threads().erase(name);
}

void TrelNetworkRuns::stop_threads() {
  if (auto workers = threads().get(name)) {
    for (const auto& [key, worker] : *workers) {
      // A worker of a build still under way (the running test builds lost workers again) has not
      // listened yet: no stop text can reach it and it needs none; it ends once subscribed.
      if (!worker->listening()) {
        worker->end();
        continue;
      }
      KvHandler::reliable_publish(worker->channel, KvSubscriberThread::STOP_MESSAGE);
    }
    threads().erase_if(name, workers);
  }
  monitoring_threads().erase(name);
}

// ---- Pending stop commands ----

// A launched supervisor stop command. A waiter of its own reaps the child as soon as it ends, so a
// finished stop command never lingers as a zombie, whoever asks about it.
class TrelNetworkRuns::PendingStop {
 public:
  explicit PendingStop(const std::vector<std::string>& argv) {
    process::Options options;
    options.capture_output = false;
    process::Child child = process::spawn(argv, options);
    std::thread([state = state_, child = std::move(child)]() mutable {
      state->failed.store(child.wait() != 0);
      state->exited.store(true);
    }).detach();
  }
  bool has_exited() const { return state_->exited.load(); }
  // True once the command has ended with a status other than 0.
  bool has_failed() const { return has_exited() && state_->failed.load(); }

 private:
  struct State {
    std::atomic<bool> failed{false};  // written before exited
    std::atomic<bool> exited{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::mutex& TrelNetworkRuns::shutting_down_processes_mutex() {
  static NoDestructor<std::mutex> mutex;
  return *mutex;
}

TrelNetworkRuns::PendingStops& TrelNetworkRuns::shutting_down_processes() {
  static NoDestructor<PendingStops> table;
  return *table;
}

bool TrelNetworkRuns::is_shutting_down() {
  if (!stops_pending()) return false;
  std::lock_guard lock(shutting_down_processes_mutex());
  for (const auto& [key, pending] : shutting_down_processes()) {
    if (key == name) return !pending->has_exited();
  }
  return false;
}

bool TrelNetworkRuns::stop_command_failed() {
  std::lock_guard lock(shutting_down_processes_mutex());
  for (const auto& [key, pending] : shutting_down_processes()) {
    if (key == name) return pending->has_failed();
  }
  return false;
}

void TrelNetworkRuns::stop_tracking_shutting_down_state() {
  std::lock_guard lock(shutting_down_processes_mutex());
  auto& table = shutting_down_processes();
  table.erase(std::remove_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; }),
              table.end());
  pending_stop_count().store(table.size());
}

// ---- Start and stop ----

namespace {

// How long a start waits for the previous run of the network to settle.
constexpr std::chrono::seconds RUN_SETTLE_LIMIT{60};
constexpr std::chrono::milliseconds SETTLE_POLL_INTERVAL{50};

// "systemctl is-enabled pimd", and when enabled "systemctl restart pimd"; their standard output is
// discarded, their standard error is the service's.
void refresh_pimd() {
  process::Options quiet;
  quiet.capture_output = false;
  quiet.discard_stdout = true;
  if (process::run({"systemctl", "is-enabled", "pimd"}, quiet).exit_code == IS_ENABLED__TRUE) {
    process::run({"systemctl", "restart", "pimd"}, quiet);
  }
}

// What the run monitor of one run sees of its network. While the run is the network's latest, it
// is the network itself; once a newer run has begun, the old run is over for its monitor: it sees
// no process of its own and its end steps change nothing of the newer run.
class RunView : public WatchedTrelnet {
 public:
  RunView(std::shared_ptr<TrelNetworkModel> network, std::uint64_t run) : network_(std::move(network)), run_(run) {}

  const std::string& network_name() const override { return network_->name; }
  bool is_stored() override { return TrelNetworkRegistry::find(network_->name) != nullptr; }  // a fresh look
  bool is_running() override { return current() && network_->is_running(); }
  bool is_shutting_down() override { return current() && network_->is_shutting_down(); }
  std::string get_instance() override { return network_->get_instance(); }
  std::optional<int> get_status_code() override { return network_->get_status_code(); }
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update_immediately) override {
    if (current()) network_->replace_in_conf_file(old_str, new_str, update_immediately);
  }
  void stop_tracking_shutting_down_state() override {
    if (current()) network_->stop_tracking_shutting_down_state();
  }
  void stop_threads() override {
    if (current()) network_->stop_threads();
  }
  void run_supervisor_update() override {
    if (current()) TrelNetworkRunAccess::supervisor_update(*network_);
  }
  bool stop_command_failed() override { return current() && TrelNetworkRunAccess::stop_command_failed(*network_); }

 private:
  bool current() const { return TrelNetworkRunAccess::current_run(*network_) == run_; }

  const std::shared_ptr<TrelNetworkModel> network_;
  const std::uint64_t run_;
};

std::uint64_t next_run_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

TrelNetworkRuns::Settling TrelNetworkRuns::settle_previous_run() {
  const auto deadline = std::chrono::steady_clock::now() + RUN_SETTLE_LIMIT;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  bool waited = false;
  // A stop command of this service is ending the process: the start waits for it.
  while (is_shutting_down()) {
    waited = true;
    if (left().count() <= 0) {
      TREL_LOG_ERROR(logger(), "the stop of TRELNet {} did not end within {} s", name, RUN_SETTLE_LIMIT.count());
      return Settling::TIMED_OUT;
    }
    std::this_thread::sleep_for(SETTLE_POLL_INTERVAL);
  }
  // A process that no stop command of this service is ending (one that a restarted supervisor no
  // longer knows, say) runs on: the network is running, whatever waiting would bring.
  auto table = processes_now();
  if (*running(table, Workers::LEAVE, configs::TESTING())) return Settling::STILL_RUNNING;
  // The monitor of the last run ends only after its end steps: autostart settled, the supervisor
  // updated, the stop command forgotten, the workers stopped. Its process is gone, so it ends soon.
  bool settled_by_monitor = false;
  if (auto run = runs().get(name); run && run->monitor && run->monitor->started()) {
    waited = waited || run->monitor->is_alive();
    // A monitor whose end steps did not all hold (a program file that could not be written) left
    // them to this start.
    settled_by_monitor = run->monitor->join(std::max(left(), std::chrono::milliseconds(0))) && run->monitor->settled();
  }
  // A run that ended without its monitor's end steps (it ended meanwhile, or it was begun before
  // this service started, so no monitor of this process watched it): the supervisor may still hold
  // autostart=true for the program, so the start's switch to autostart=true would change nothing
  // and start nothing. The program file is switched off and read by the supervisor first.
  if (!settled_by_monitor) {
    stop_tracking_shutting_down_state();
    if (exists_at(_get_conf_file_path())) {
      replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, true);
    } else if (waited) {
      supervisor_update();
    }
  }
  return Settling::SETTLED;
}

ReplyPair TrelNetworkRuns::start() {
  std::optional<LifeCycleLock> life_cycle;
  try {
    life_cycle.emplace(name, configs::LIFE_CYCLE_WAITERS());
  } catch (const LifeCycleBusy& e) {
    TREL_LOG_WARN(logger(), "TRELNet {} is not started: {}", name, e.what());
    return message_reply(START_FAILED_MESSAGE, 500);
  }
  const InvalidatesReadings invalidates;
  // Renamed or deleted while this start waited for its turn: there is nothing to start.
  if (!is_regular_file(TrelNetworkRegistry::path_for(name)))
    throw NotFound("no database file at " + TrelNetworkRegistry::path_for(name));
  std::string cause;
  bool began = false;  // whether anything of the new run may have been started
  try {
    // A running network's store keys belong to its running process: a refused start leaves them.
    if (is_running() && !is_shutting_down()) return message_reply(ALREADY_RUNNING_MESSAGE, 409);
    switch (settle_previous_run()) {
      case Settling::SETTLED: break;
      case Settling::STILL_RUNNING: return message_reply(ALREADY_RUNNING_MESSAGE, 409);
      case Settling::TIMED_OUT: return message_reply(START_FAILED_MESSAGE, 500);
    }
    // From here on the monitor of an earlier run acts for its own run no more.
    const std::uint64_t run = next_run_number();
    runs().put(name, std::make_shared<const Run>(Run{run, nullptr}));
    db::create_session(name);
    try {
      KvHandler::lock_redis(name);
    } catch (const Timeout&) {
      // No holder keeps the lock that long (it is held around one construction): its token was
      // lost (a holder that ended, a command the store ran after its client gave up on it). The
      // lock begins anew with the next start.
      KvHandler::kv_handler().del(KvHandler::lock_key(name));
      KvHandler::kv_handler().del(KvHandler::lock_start_key(name));
      throw;
    }
    try {
      TrelnetKvConverter converter(name);
    } catch (...) {
      KvHandler::unlock_redis(name);
      throw;
    }
    KvHandler::unlock_redis(name);
    began = true;
    if (_start()) {
      auto monitor = std::make_shared<TrelnetWatchThread>(
          std::make_shared<RunView>(std::static_pointer_cast<TrelNetworkModel>(shared_from_this()), run));
      runs().put(name, std::make_shared<const Run>(Run{run, monitor}));
      monitoring_threads().put(name, monitor);
      monitor->start();
      return SUCCESS_MESSAGE;
    }
    cause = "the supervisor does not report its program as running";
    undo_start(false);
  } catch (const std::exception& e) {
    cause = e.what();
    if (began) undo_start(true);
  }
  TREL_LOG_ERROR(logger(), "TRELNet {} did not start: {}", name, cause);
  return message_reply(START_FAILED_MESSAGE, 500);
}

void TrelNetworkRuns::undo_start(bool switch_autostart_off) {
  const auto attempt = [&](std::string_view step, const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(logger(), "{} of the failed start of TRELNet {} failed: {}", step, name, e.what());
    }
  };
  // A start that failed on its way may have left autostart on; the next start repairs it if this
  // cannot (a program file that cannot be written now).
  if (switch_autostart_off) {
    attempt("switching autostart off", [&] {
      if (exists_at(_get_conf_file_path())) replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, true);
    });
  }
  attempt("removing the store keys", [&] { KvHandler::remove_all_keys(name + ":"); });
  end_workers(name);
}

bool TrelNetworkRuns::_start() {
  refresh_pimd();
  _ensure_valid_supervisor_conf();
  stop_tracking_shutting_down_state();
  start_threads();
  enable_program();
  const std::optional<int> status = get_status_code();
  if (status != 0) replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, true);
  return status == 0;
}

ReplyPair TrelNetworkRuns::stop() {
  std::optional<LifeCycleLock> life_cycle;
  try {
    life_cycle.emplace(name, configs::LIFE_CYCLE_WAITERS());
  } catch (const LifeCycleBusy& e) {
    TREL_LOG_WARN(logger(), "TRELNet {} is not stopped: {}", name, e.what());
    return message_reply(STOP_FAILED_MESSAGE, 500);
  }
  const InvalidatesReadings invalidates;
  std::shared_ptr<TrelnetWatchThread> monitor;
  std::string cause;
  bool began = false;  // whether the stop has begun to change anything
  try {
    // A network whose stop command is under way is not stopped twice: of concurrent stops one wins.
    if (!is_running() || is_shutting_down()) return message_reply(NOT_RUNNING_MESSAGE, 409);
    // Only a process that the supervisor runs is stopped by the supervisor's stop command: one that
    // runs outside it (left by a supervisor that ended) or a supervisor that cannot be reached
    // would answer a stop that stops nothing.
    const std::optional<int> status = get_status_code();
    if (status != 0) {
      TREL_LOG_ERROR(logger(),
                     "TRELNet {} is not stopped: its process runs, but the supervisor's status query of its program "
                     "answers {}: the process runs outside the supervisor, or the supervisor cannot be reached",
                     name, status ? std::to_string(*status) : std::string("nothing"));
      return message_reply(STOP_FAILED_MESSAGE, 500);
    }
    monitor = monitoring_threads().get(name);
    if (monitor) monitor->stopped_by_user.store(true);
    began = true;
    if (_stop()) return SUCCESS_MESSAGE;
    cause = "no stop command can be formed for its name";
  } catch (const std::exception& e) {
    cause = e.what();
  }
  // The run goes on: a later end of the process is not one that a user asked for. Workers that a
  // stop reached in part are all ended, so that the running test builds the whole set again.
  if (began) end_workers(name, false);
  if (monitor) {
    monitor->stopped_by_user.store(false);
    monitoring_threads().put(name, monitor);
  }
  TREL_LOG_ERROR(logger(), "TRELNet {} is not stopped: {}", name, cause);
  return message_reply(STOP_FAILED_MESSAGE, 500);
}

bool TrelNetworkRuns::_stop() {
  stop_threads();
  _ensure_valid_supervisor_conf();
  const auto command = _generate_command("stop");
  if (!command) return false;
  replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, false);
  // Launched before the lock: the running test of a list takes it on an event loop.
  auto pending = std::make_shared<PendingStop>(*command);
  std::lock_guard lock(shutting_down_processes_mutex());
  auto& table = shutting_down_processes();
  for (auto& entry : table) {
    if (entry.first == name) {
      entry.second = std::move(pending);
      return true;
    }
  }
  table.emplace_back(name, std::move(pending));
  pending_stop_count().store(table.size());
  return true;
}

}  // namespace trel::models
