#include "models/trel_networks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "bxp/brixana_serial_number.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "configs.h"
#include "db.h"
#include "device_health_thread.h"
#include "kv_handler.h"
#include "models/network_settings_cache.h"
#include "models/notifications.h"
#include "outside/models/settings.h"
#include "outside/outside_threads.h"
#include "trelnet_kv_converter.h"

namespace fs = std::filesystem;

namespace trel::models {

const ReplyPair TrelNetworkModel::INVALID_NAME_ERROR{
    nlohmann::ordered_json{{"message", INVALID_NAME_MESSAGE},
                           {"classification", value(NotificationClassification::ERROR)}},
    409};

namespace {

constexpr std::string_view TEMPLATE_NAME_MARK = "CONFIG_NAME";
constexpr std::string_view AUTOSTART_FALSE = "autostart=false";
constexpr std::string_view AUTOSTART_TRUE = "autostart=true";
constexpr std::string_view PROGRAM_PREFIX = "lumend-";
constexpr std::string_view NETWORK_PROGRAM_NAME = "lumend";
constexpr std::string_view RUNNING_PATTERN_SUFFIX = ".trel";
constexpr std::string_view RUN_MODE_KEY = "run_mode";
constexpr std::string_view DEFAULT_RUN_MODE = "mt";
constexpr std::string_view INSTANCE_KEY = "static_server_id";

std::shared_ptr<spdlog::logger> logger() { return log::get("models.TrelNetworkModel"); }

ReplyPair message_reply(std::string_view message, int status) {
  return ReplyPair{nlohmann::ordered_json{{"message", message}}, status};
}

using files::errno_text;
using files::read_whole_file;
using files::TempFile;

// ---- Files ----

bool exists_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the file at `path` with `text` unless something exists there; true when it was created.
bool create_file_exclusively(const std::string& path, std::string_view text) {
  auto tmp = TempFile::beside(path);
  ::fchmod(tmp.fd(), 0644);
  tmp.write_all(text);
  tmp.close_synced();
  return files::link_into_place(tmp, path);
}

void replace_all(std::string& text, std::string_view old_str, std::string_view new_str) {
  if (old_str.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(old_str, from)) != std::string::npos; from = at + old_str.size()) {
    out.append(text, from, at - from);
    out.append(new_str);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The lines of `text`, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(from, stop - from));
    from = stop;
  }
  return lines;
}

// Copies the SQLite database at `source` into a new file at `destination` through SQLite's backup
// interface: a consistent snapshot even while the source is being written. The copy is made in a
// temporary file and then linked into place, so the destination never holds a partial copy and an
// existing destination is never replaced. `prepare`, when given, runs on the complete copy (its
// path) before it is linked into place, so that a new network appears with all its rows at once
// and no journal is ever written under the network's own name while readers may look at it.
// Returns false when something exists at `destination`.
bool copy_database(const std::string& source, const std::string& destination,
                   const std::function<void(const std::string&)>& prepare = {}) {
  auto tmp = TempFile::beside(destination);
  tmp.close_synced();
  db::copy_database(source, tmp.path());
  if (prepare) prepare(tmp.path());
  return files::link_into_place(tmp, destination);
}

// ---- Commands ----

// Runs a command as an argument list with inherited output and answers its exit status.
int run_command(const std::vector<std::string>& argv) {
  process::Options options;
  options.capture_output = false;
  return process::run(argv, options).exit_code;
}

// "supervisorctl", then "-c <config>" when SUPERVISORCTL_CONFIG is set, then `words`.
std::vector<std::string> supervisorctl(std::initializer_list<std::string> words) {
  std::vector<std::string> argv{"supervisorctl"};
  const std::string config = configs::SUPERVISORCTL_CONFIG();
  if (!config.empty()) {
    argv.push_back("-c");
    argv.push_back(config);
  }
  argv.insert(argv.end(), words);
  return argv;
}

// The kernel's version text, or "" when it cannot be read.
std::string kernel_version_text() {
  try {
    return read_whole_file(configs::KERNEL_VERSION_PATH());
  } catch (const Error&) {
    return "";
  }
}

bool contains_ubuntu(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text.find("UBUNTU") != std::string::npos;
}

// ---- Settings rows ----

std::optional<SettingsModel> setting_row(std::string_view key) { return SettingsModel::find(std::string(key)); }

void add_setting(std::string_view key, const std::string& value) {
  SettingsModel row{std::string(key)};
  row.update(value);
  row.save();
}

// The text form of a stored instance id, as the serial-number value shows it.
std::string instance_text(const SettingsModel& row) { return bxp::BrixanaSerialNumber(row.value_int()).text(); }

// Holds the life-cycle locks of one or two network names, taken in name order so that two
// operations that lock the same two names can never wait for each other in a circle.
class LifeCycleLock {
 public:
  explicit LifeCycleLock(const std::string& name) : first_(TrelNetworkModel::life_cycle_mutex(name)) {}
  LifeCycleLock(const std::string& a, const std::string& b)
      : first_(TrelNetworkModel::life_cycle_mutex(std::min(a, b))) {
    if (a != b) second_ = std::unique_lock(TrelNetworkModel::life_cycle_mutex(std::max(a, b)));
  }

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;
};

}  // namespace

// ---- Names and registry ----

std::string TrelNetworkModel::running_trelnet_message(std::string_view verb_phrase) {
  return fmt::format(fmt::runtime(RUNNING_TRELNET_MESSAGE), verb_phrase);
}

bool TrelNetworkModel::is_valid_name(std::optional<std::string_view> potential_name) {
  if (!potential_name) return false;
  std::string_view n = *potential_name;
  if (n.empty() || n.size() > NAME_MAX_LENGTH) return false;
  return n.find_first_not_of(allowed_name_characters) == std::string_view::npos;
}

std::string TrelNetworkModel::path_for(std::string_view name) {
  return configs::TREL_NETWORK_DIR() + "/" + std::string(name) + configs::TREL_NETWORK_EXT();
}

// The registries below are made on first use and never destroyed (see the header).

NamedRegistry<std::shared_ptr<TrelNetworkModel>>& TrelNetworkModel::networks() {
  static NoDestructor<NamedRegistry<std::shared_ptr<TrelNetworkModel>>> registry;
  return *registry;
}

NamedRegistry<std::shared_ptr<const WorkerMap>>& TrelNetworkModel::threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<const WorkerMap>>> registry;
  return *registry;
}

NamedRegistry<std::shared_ptr<TrelnetWatchThread>>& TrelNetworkModel::monitoring_threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<TrelnetWatchThread>>> registry;
  return *registry;
}

NamedRegistry<std::shared_ptr<KvSubscriberThread>>& TrelNetworkModel::notification_threads() {
  static NoDestructor<NamedRegistry<std::shared_ptr<KvSubscriberThread>>> registry;
  return *registry;
}

struct TrelNetworkModel::Run {
  std::uint64_t number = 0;
  std::shared_ptr<TrelnetWatchThread> monitor;  // null until the run's start has succeeded
};

NamedRegistry<std::shared_ptr<const TrelNetworkModel::Run>>& TrelNetworkModel::runs() {
  static NoDestructor<NamedRegistry<std::shared_ptr<const Run>>> registry;
  return *registry;
}

std::uint64_t TrelNetworkModel::current_run() const {
  auto run = runs().get(name);
  return run ? run->number : 0;
}

std::mutex& TrelNetworkModel::life_cycle_mutex(const std::string& name) {
  // One lock per name ever used; a lock stays where it is, so a reference to it stays valid.
  struct Locks {
    std::mutex mutex;  // guards by_name
    std::map<std::string, std::unique_ptr<std::mutex>> by_name;
  };
  static NoDestructor<Locks> locks;
  std::lock_guard guard(locks->mutex);
  auto& slot = locks->by_name[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::shared_ptr<KvSubscriberThread> TrelNetworkModel::worker(const std::string& name, std::string_view thread_key) {
  auto workers = threads().get(name);
  if (!workers) return nullptr;
  for (const auto& [key, thread] : *workers) {
    if (key == thread_key) return thread;
  }
  return nullptr;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkModel::make(const std::string& name) {
  if (!is_valid_name(name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  auto model = std::make_shared<TrelNetworkModel>(name, Token());
  networks().put(name, model);
  TREL_LOG_DEBUG(logger(), "Added [{}]", name);
  return model;
}

std::vector<std::shared_ptr<TrelNetworkModel>> TrelNetworkModel::all() {
  const std::string dir = configs::TREL_NETWORK_DIR();
  const std::string ext = configs::TREL_NETWORK_EXT();
  const std::string base = configs::BASE_NETWORK_FILE();
  // Sets of names, so that a scan costs one lookup per network rather than a registry walk.
  const std::vector<std::string> registered_names = networks().names();
  const std::unordered_set<std::string> registered(registered_names.begin(), registered_names.end());
  std::unordered_set<std::string> existing;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error("cannot list " + dir + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() < ext.size() || entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0) continue;
    const size_t dot = entry.rfind('.');
    const std::string name = entry.substr(0, dot == std::string::npos ? entry.size() : dot);
    if (name == base) continue;
    // A stem that is no valid network name never becomes a network: it would reach paths,
    // program files and commands.
    if (!is_valid_name(name)) continue;
    if (!registered.count(name) && !networks().contains(name)) make(name);
    existing.insert(name);
  }
  if (ec) throw Error("cannot list " + dir + ": " + ec.message());
  for (const auto& name : networks().names()) {
    if (!existing.count(name)) networks().erase(name);
  }
  std::vector<std::shared_ptr<TrelNetworkModel>> models;
  for (auto& model : networks().values()) {
    if (model) models.push_back(std::move(model));
  }
  return models;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkModel::find(std::string_view name) {
  all();
  return networks().get(std::string(name));
}

// ---- Create, copy, rename, delete ----

bool TrelNetworkModel::create(const std::string& name, const std::optional<std::string>& run_mode,
                              const std::string& instance) {
  if (name == configs::BASE_NETWORK_FILE()) return false;
  if (!is_valid_name(name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  const std::string base = configs::BASE_NETWORK_DIR() + "/" + configs::BASE_NETWORK_FILE() + configs::TREL_NETWORK_EXT();
  // A rename or delete of the same name waits until the new network holds its settings rows.
  LifeCycleLock life_cycle(name);
  const std::string mode = run_mode && !run_mode->empty() ? *run_mode : std::string(DEFAULT_RUN_MODE);
  const auto add_settings = [&](const std::string& copy) {
    db::ScopedSession session = db::ScopedSession::for_file(copy);
    add_setting(RUN_MODE_KEY, mode);
    add_setting(INSTANCE_KEY, instance);
    db::commit();
  };
  if (!copy_database(base, path_for(name), add_settings)) throw Conflict(std::string(DESTINATION_EXISTS_MESSAGE));
  db::create_session(name);
  return true;
}

ReplyPair TrelNetworkModel::copy(const std::string& name) {
  if (!is_valid_name(name)) return INVALID_NAME_ERROR;
  if (find(name)) return message_reply(DESTINATION_EXISTS_MESSAGE, 409);
  if (name == configs::BASE_NETWORK_FILE()) return message_reply(DESTINATION_RESERVED_MESSAGE, 409);
  if (name == this->name) return message_reply(SAME_NAME_MESSAGE, 409);
  LifeCycleLock life_cycle(this->name, name);
  const std::string source = path_for(this->name);
  // The source may have been renamed or deleted while this copy waited for its lock.
  if (!is_regular_file(source)) throw NotFound("no database file at " + source);
  const std::string destination = path_for(name);
  if (!copy_database(source, destination)) {
    std::error_code ec;
    if (fs::equivalent(source, destination, ec)) return message_reply(SAME_NAME_MESSAGE, 409);
    return message_reply(DESTINATION_EXISTS_MESSAGE, 409);
  }
  make(name);
  return SUCCESS_MESSAGE;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkModel::rename(const std::string& name, const std::string& new_name) {
  if (!is_valid_name(new_name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  // The template's name would make the network vanish from the list at the next scan.
  if (new_name == configs::BASE_NETWORK_FILE()) throw Conflict(std::string(DESTINATION_RESERVED_MESSAGE));
  LifeCycleLock life_cycle(name, new_name);
  auto model = find(name);
  if (!model) return nullptr;
  if (model->is_running()) return nullptr;
  const std::string from = path_for(name);
  const std::string to = path_for(new_name);
  // Never replaces a database of the new name: a no-replace rename fails instead. A file that is
  // gone meanwhile was moved or deleted by someone else: this rename did not happen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw Conflict(std::string(DESTINATION_EXISTS_MESSAGE));
    if (errno == ENOENT) {
      networks().erase(name);
      return nullptr;
    }
    throw Error("cannot move " + from + " to " + to + ": " + errno_text());
  }
  const std::string conf = model->_get_conf_file_path();
  if (exists_at(conf)) {
    if (::unlink(conf.c_str()) != 0) throw Error("cannot remove " + conf + ": " + errno_text());
    supervisor_update();
  }
  networks().erase(name);
  return make(new_name);
}

bool TrelNetworkModel::delete_network(const std::string& name) {
  LifeCycleLock life_cycle(name);
  auto model = find(name);
  if (!model) return true;
  if (model->is_running()) return false;
  networks().erase(name);
  const std::string file = path_for(name);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Error("cannot remove " + file + ": " + errno_text());
  const std::string conf = model->_get_conf_file_path();
  if (exists_at(conf)) {
    if (::unlink(conf.c_str()) != 0) throw Error("cannot remove " + conf + ": " + errno_text());
    supervisor_update();
  }
  return true;
}

// ---- Description ----

nlohmann::ordered_json TrelNetworkModel::json() {
  auto table = running_processes();
  return json(table);
}

nlohmann::ordered_json TrelNetworkModel::json(process_table::ProcessTable& table) {
  // The stored rows come from the settings cache, which reads (in a unit of work of its own, so the
  // caller's binding and its uncommitted work stay) only when the file changed.
  return json(table, *network_settings_cache::get(name));
}

nlohmann::ordered_json TrelNetworkModel::json(process_table::ProcessTable& table,
                                              const network_settings_cache::NetworkSettings& settings) {
  nlohmann::ordered_json description;
  description["name"] = name;
  description["running"] = is_running(table);
  description["shutting_down"] = is_shutting_down();
  if (auto instance = settings.find(INSTANCE_KEY)) description["instance"] = instance_text(*instance);
  if (auto run_mode = settings.find(RUN_MODE_KEY)) description["run_mode"] = run_mode->value_text();
  return description;
}

std::optional<nlohmann::ordered_json> TrelNetworkModel::list_entry(process_table::ProcessTable& table) {
  // A file replaced while it was read (deleted and made again, renamed over) reads cleanly at the
  // next attempt; only a fault that stays makes an error entry.
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      return json(table);
    } catch (const NotFound&) {
      return std::nullopt;  // deleted or renamed while the list was being made
    } catch (const StorageError& e) {
      if (!is_regular_file(path_for(name))) return std::nullopt;
      if (attempt < ATTEMPTS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        continue;
      }
      TREL_LOG_ERROR(logger(), "TRELNet {} cannot be read: {}", name, e.what());
      nlohmann::ordered_json entry;
      entry["name"] = name;
      entry["running"] = !configs::TESTING() && table.runs(name);
      entry["shutting_down"] = is_shutting_down();
      entry["error"] = e.what();
      return entry;
    }
  }
}

std::string TrelNetworkModel::get_instance() {
  auto instance = network_settings_cache::get(name)->find(INSTANCE_KEY);
  return instance ? instance_text(*instance) : std::string();
}

// ---- Supervisor program file and commands ----

std::string TrelNetworkModel::_get_conf_file_path() const {
  return configs::SUPERVISOR_PREFIX() + name + configs::CONF_FILE_EXT();
}

std::string TrelNetworkModel::_get_conf_file_data() const { return read_whole_file(_get_conf_file_path()); }

void TrelNetworkModel::supervisor_update() {
  try {
    run_command(supervisorctl({"update"}));
  } catch (const ProcessError& e) {
    // Its outcome is never looked at; a supervisor tool that cannot be run shows only here.
    TREL_LOG_WARN(logger(), "supervisorctl update could not run: {}", e.what());
  }
}

void TrelNetworkModel::_ensure_valid_supervisor_conf() {
  const std::string path = _get_conf_file_path();
  if (exists_at(path)) return;
  std::string text = read_whole_file(configs::BASE_SUPERVISOR_CONF_PATH());
  replace_all(text, TEMPLATE_NAME_MARK, name);
  if (!create_file_exclusively(path, text)) return;  // made by a concurrent caller meanwhile
  supervisor_update();
}

void TrelNetworkModel::_handle_new_supervisor_settings() {
  const std::string path = _get_conf_file_path();
  std::string text = _get_conf_file_data();
  std::vector<std::pair<std::string_view, std::string>> missing;
  for (auto key : SUPERVISOR_SETTING_KEYS) {
    if (text.find(key) == std::string::npos) missing.emplace_back(key, std::string());
  }
  if (missing.empty()) return;
  for (const auto& line : lines_of(read_whole_file(configs::BASE_SUPERVISOR_CONF_PATH()))) {
    for (auto& [key, line_text] : missing) {
      if (line.find(key) != std::string::npos) line_text = line;
    }
  }
  std::string appended;
  for (auto& [key, line_text] : missing) {
    if (line_text.empty()) continue;
    if (line_text.back() != '\n') line_text.push_back('\n');
    appended += line_text;
  }
  if (appended.empty()) return;
  // A file without a final line end would otherwise join its last line with the first new one.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  files::replace_file(path, {text + appended});
}

void TrelNetworkModel::replace_in_conf_file(std::string_view old_str, std::string_view new_str,
                                            bool update_immediately) {
  std::string text = _get_conf_file_data();
  replace_all(text, old_str, new_str);
  files::replace_file(_get_conf_file_path(), {text});
  if (update_immediately) supervisor_update();
}

std::optional<std::vector<std::string>> TrelNetworkModel::_generate_command(std::string_view action) const {
  if (name.find(' ') != std::string::npos || !is_valid_name(name)) {
    fmt::print("{}\n", fmt::format(fmt::runtime(INVALID_FILE_NAME_MESSAGE), path_for(name)));
    std::fflush(stdout);
    return std::nullopt;
  }
  if (contains_ubuntu(kernel_version_text())) {
    return supervisorctl({std::string(action), std::string(PROGRAM_PREFIX) + name});
  }
  return std::vector<std::string>{"sudo", configs::LUMEND_MANAGER_SCRIPT(), std::string(action), name};
}

std::optional<int> TrelNetworkModel::get_status_code() {
  _ensure_valid_supervisor_conf();
  auto command = _generate_command("status");
  if (!command) return std::nullopt;
  return run_command(*command);
}

bool TrelNetworkModel::_truncate_log() {
  const std::string path = configs::TREL_LOG_PATH() + name + ".log";
  if (!is_regular_file(path)) return false;
  return run_command({"truncate", "-s", "0", path}) == 0;
}

ReplyPair TrelNetworkModel::truncate_log() {
  LifeCycleLock life_cycle(name);
  return _truncate_log() ? SUCCESS_MESSAGE : message_reply(TRUNCATE_FAILED_MESSAGE, 409);
}

// ---- Running test and workers ----

namespace {

template <typename Worker>
std::shared_ptr<KvSubscriberThread> make_worker(TrelNetworkModel& network) {
  return std::make_shared<Worker>(network.name);
}

std::shared_ptr<KvSubscriberThread> make_log_worker(TrelNetworkModel& network) {
  return std::make_shared<GetLogThread>(network.name, network._get_max_log_messages());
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
  if (TrelNetworkModel::threads().erase_if(name, workers)) {
    TREL_LOG_WARN(logger(), "the workers of {} lost the store and leave the registry", name);
  }
}

}  // namespace

const std::vector<TrelNetworkModel::ThreadClass>& TrelNetworkModel::THREAD_CLASSES() {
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

process_table::ProcessTable TrelNetworkModel::running_processes() {
  return process_table::ProcessTable(std::string(NETWORK_PROGRAM_NAME), std::string(RUNNING_PATTERN_SUFFIX));
}

bool TrelNetworkModel::is_running() {
  auto table = running_processes();
  return is_running(table);
}

bool TrelNetworkModel::is_running(process_table::ProcessTable& table) {
  if (configs::TESTING()) return false;
  const bool running = table.runs(name);
  // While a stop command runs, the ending process gets no new workers.
  if (running && !is_shutting_down()) {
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
  }
  return running;
}

bool TrelNetworkModel::is_process_running() const {
  if (configs::TESTING()) return false;
  return running_processes().runs(name);
}

int TrelNetworkModel::_get_max_log_messages() {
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

void TrelNetworkModel::start_threads() {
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

void TrelNetworkModel::stop_threads() {
  if (auto workers = threads().get(name)) {
    for (const auto& [key, worker] : *workers) {
      KvHandler::reliable_publish(worker->channel, KvSubscriberThread::STOP_MESSAGE);
    }
    threads().erase_if(name, workers);
  }
  monitoring_threads().erase(name);
}

// ---- Pending stop commands ----

// A launched supervisor stop command. A waiter of its own reaps the child as soon as it ends, so a
// finished stop command never lingers as a zombie, whoever asks about it.
class TrelNetworkModel::PendingStop {
 public:
  explicit PendingStop(const std::vector<std::string>& argv) {
    process::Options options;
    options.capture_output = false;
    process::Child child = process::spawn(argv, options);
    std::thread([state = state_, child = std::move(child)]() mutable {
      child.wait();
      state->exited.store(true);
    }).detach();
  }
  bool has_exited() const { return state_->exited.load(); }

 private:
  struct State {
    std::atomic<bool> exited{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::mutex& TrelNetworkModel::shutting_down_processes_mutex() {
  static NoDestructor<std::mutex> mutex;
  return *mutex;
}

TrelNetworkModel::PendingStops& TrelNetworkModel::shutting_down_processes() {
  static NoDestructor<PendingStops> table;
  return *table;
}

bool TrelNetworkModel::is_shutting_down() {
  std::lock_guard lock(shutting_down_processes_mutex());
  for (const auto& [key, pending] : shutting_down_processes()) {
    if (key == name) return !pending->has_exited();
  }
  return false;
}

void TrelNetworkModel::stop_tracking_shutting_down_state() {
  std::lock_guard lock(shutting_down_processes_mutex());
  auto& table = shutting_down_processes();
  table.erase(std::remove_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; }),
              table.end());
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
  bool is_stored() override { return network_->is_stored(); }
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
    if (current()) network_->run_supervisor_update();
  }

 private:
  bool current() const { return network_->current_run() == run_; }

  const std::shared_ptr<TrelNetworkModel> network_;
  const std::uint64_t run_;
};

std::uint64_t next_run_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

bool TrelNetworkModel::settle_previous_run() {
  const auto deadline = std::chrono::steady_clock::now() + RUN_SETTLE_LIMIT;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  bool waited = false;
  bool settled_by_monitor = false;
  // The monitor of the last run ends only after its end steps: autostart settled, the supervisor
  // updated, the stop command forgotten, the workers stopped.
  if (auto run = runs().get(name); run && run->monitor && run->monitor->started()) {
    waited = run->monitor->is_alive();
    settled_by_monitor = run->monitor->join(std::max(left(), std::chrono::milliseconds(0)));
  }
  while (is_process_running() || is_shutting_down()) {
    waited = true;
    settled_by_monitor = false;
    if (left().count() <= 0) {
      TREL_LOG_ERROR(logger(), "the previous run of TRELNet {} did not end within {} s", name, RUN_SETTLE_LIMIT.count());
      return false;
    }
    std::this_thread::sleep_for(SETTLE_POLL_INTERVAL);
  }
  // A run that ended without its monitor's end steps: the supervisor still has to read the program
  // file that the stop switched to autostart=false, or the start's update would change nothing.
  if (waited && !settled_by_monitor) {
    stop_tracking_shutting_down_state();
    supervisor_update();
  }
  return true;
}

ReplyPair TrelNetworkModel::start() {
  LifeCycleLock life_cycle(name);
  // Renamed or deleted while this start waited for its turn: there is nothing to start.
  if (!is_regular_file(path_for(name))) throw NotFound("no database file at " + path_for(name));
  // A running network's store keys belong to its running process: a refused start leaves them.
  if (is_running() && !is_shutting_down()) return message_reply(ALREADY_RUNNING_MESSAGE, 409);
  if (!settle_previous_run()) return message_reply(START_FAILED_MESSAGE, 500);
  // From here on the monitor of an earlier run acts for its own run no more.
  const std::uint64_t run = next_run_number();
  runs().put(name, std::make_shared<const Run>(Run{run, nullptr}));
  db::create_session(name);
  KvHandler::lock_redis(name);
  try {
    TrelnetKvConverter converter(name);
  } catch (...) {
    KvHandler::unlock_redis(name);
    throw;
  }
  KvHandler::unlock_redis(name);
  if (_start()) {
    auto monitor = std::make_shared<TrelnetWatchThread>(std::make_shared<RunView>(shared_from_this(), run));
    runs().put(name, std::make_shared<const Run>(Run{run, monitor}));
    monitoring_threads().put(name, monitor);
    monitor->start();
    return SUCCESS_MESSAGE;
  }
  KvHandler::remove_all_keys(name + ":");
  stop_threads();
  return message_reply(START_FAILED_MESSAGE, 500);
}

bool TrelNetworkModel::_start() {
  refresh_pimd();
  _ensure_valid_supervisor_conf();
  stop_tracking_shutting_down_state();
  start_threads();
  _handle_new_supervisor_settings();
  replace_in_conf_file(AUTOSTART_FALSE, AUTOSTART_TRUE, true);
  const std::optional<int> status = get_status_code();
  if (status != 0) replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, true);
  return status == 0;
}

ReplyPair TrelNetworkModel::stop() {
  LifeCycleLock life_cycle(name);
  // A network whose stop command is under way is not stopped twice: of concurrent stops one wins.
  if (!is_running() || is_shutting_down()) return message_reply(NOT_RUNNING_MESSAGE, 409);
  if (auto monitor = monitoring_threads().get(name)) monitor->stopped_by_user.store(true);
  return _stop() ? SUCCESS_MESSAGE : message_reply(STOP_FAILED_MESSAGE, 500);
}

bool TrelNetworkModel::_stop() {
  stop_threads();
  _ensure_valid_supervisor_conf();
  const auto command = _generate_command("stop");
  if (!command) return false;
  replace_in_conf_file(AUTOSTART_TRUE, AUTOSTART_FALSE, false);
  std::lock_guard lock(shutting_down_processes_mutex());
  auto pending = std::make_shared<PendingStop>(*command);
  auto& table = shutting_down_processes();
  for (auto& entry : table) {
    if (entry.first == name) {
      entry.second = std::move(pending);
      return true;
    }
  }
  table.emplace_back(name, std::move(pending));
  return true;
}

}  // namespace trel::models
