#include "models/trel_networks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_form.h"
#include "configs.h"
#include "db.h"
#include "models/internal/network_folder.h"
#include "models/internal/trel_network_internals.h"
#include "models/network_settings_cache.h"
#include "models/notifications.h"
#include "models/trel_network_list.h"

namespace fs = std::filesystem;

namespace trel::models {

using namespace detail;

namespace {
const NoDestructor<ReplyPair> success_reply(nlohmann::ordered_json{{"status", "success"}}, 200);
const NoDestructor<ReplyPair> invalid_name_reply(
    nlohmann::ordered_json{{"message", TrelNetworkConstants::INVALID_NAME_MESSAGE},
                           {"classification", value(NotificationClassification::ERROR)}},
    409);
}  // namespace

const ReplyPair& TrelNetworkConstants::SUCCESS_MESSAGE = success_reply;
const ReplyPair& TrelNetworkConstants::INVALID_NAME_ERROR = invalid_name_reply;

std::string TrelNetworkConstants::running_trelnet_message(std::string_view verb_phrase) {
  return fmt::format(fmt::runtime(RUNNING_TRELNET_MESSAGE), verb_phrase);
}

// ---- Names and registry ----

std::string TrelNetworkModel::path_for(std::string_view name) { return network_file_path(name); }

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
  const NetworkFolder folder;
  return all(folder);
}

namespace {

// Whether two lists of distinct names hold the same names, in any order.
bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string_view> x(a.begin(), a.end());
  std::vector<std::string_view> y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

std::vector<std::shared_ptr<TrelNetworkModel>> TrelNetworkModel::all(const NetworkFolder& folder) {
  return registered_for(scan_network_folder(folder));
}

namespace detail {

std::vector<FolderEntry> scan_network_folder(const NetworkFolder& folder) {
  const std::string& ext = folder.ext();
  const std::string base = configs::BASE_NETWORK_FILE();
  std::vector<FolderEntry> found;  // the valid network names of the folder, in the scan's order
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const std::string why = errno_text();
    if (fd >= 0) ::close(fd);
    throw Error("cannot list " + folder.path() + ": " + why);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) throw Error("cannot list " + folder.path() + ": " + errno_text());
      break;
    }
    const std::string_view entry(item->d_name);
    if (entry.size() < ext.size() || entry.substr(entry.size() - ext.size()) != ext) continue;
    const size_t dot = entry.rfind('.');
    std::string name(entry.substr(0, dot == std::string_view::npos ? entry.size() : dot));
    if (name == base) continue;
    // A stem that is no valid network name never becomes a network: it would reach paths,
    // program files and commands.
    if (!TrelNetworkModel::is_valid_name(name)) continue;
    found.push_back({std::move(name), item->d_ino});
  }
  return found;
}

std::vector<std::shared_ptr<TrelNetworkModel>> registered_for(const std::vector<FolderEntry>& entries) {
  auto& networks = TrelNetworkModel::networks();
  const std::vector<std::string> registered_names = networks.names();
  std::vector<std::string> found;
  found.reserve(entries.size());
  for (const auto& entry : entries) found.push_back(entry.name);
  // The usual case, the folder holding exactly the registered names, costs two sorts of views and
  // no change; otherwise sets of names, so that the scan costs one lookup per network.
  if (!same_names(found, registered_names)) {
    const std::unordered_set<std::string> registered(registered_names.begin(), registered_names.end());
    const std::unordered_set<std::string> existing(found.begin(), found.end());
    for (const auto& name : found) {
      if (!registered.count(name) && !networks.contains(name)) TrelNetworkModel::make(name);
    }
    for (const auto& name : networks.names()) {
      if (!existing.count(name)) networks.erase(name);
    }
  }
  std::vector<std::shared_ptr<TrelNetworkModel>> models;
  for (auto& model : networks.values()) {
    if (model) models.push_back(std::move(model));
  }
  return models;
}

}  // namespace detail

namespace {

// Whether `entry` is a temporary database copy beside a network file (NAME + ext + ".tmp-" and six
// letters or digits, as TempFile makes them) or one of SQLite's journals of such a copy.
bool is_leftover_copy(std::string_view entry, std::string_view ext) {
  constexpr std::string_view TMP_MARK = ".tmp-";
  constexpr std::size_t UNIQUE_LENGTH = 6;
  for (std::string_view journal : {"-journal", "-wal", "-shm"}) {
    if (entry.size() > journal.size() && entry.substr(entry.size() - journal.size()) == journal) {
      entry.remove_suffix(journal.size());
      break;
    }
  }
  if (entry.size() < TMP_MARK.size() + UNIQUE_LENGTH) return false;
  const std::string_view unique = entry.substr(entry.size() - UNIQUE_LENGTH);
  for (char c : unique) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  entry.remove_suffix(UNIQUE_LENGTH);
  if (entry.substr(entry.size() - TMP_MARK.size()) != TMP_MARK) return false;
  entry.remove_suffix(TMP_MARK.size());
  if (entry.size() <= ext.size() || entry.substr(entry.size() - ext.size()) != ext) return false;
  entry.remove_suffix(ext.size());
  return TrelNetworkModel::is_valid_name(entry);
}

}  // namespace

std::size_t TrelNetworkModel::remove_leftover_copies() {
  const std::string dir = configs::TREL_NETWORK_DIR();
  const std::string ext = configs::TREL_NETWORK_EXT();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    TREL_LOG_WARN(logger(), "cannot list {} for leftover copies: {}", dir, ec.message());
    return 0;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_leftover_copy(entry, ext)) continue;
    const std::string path = dir + "/" + entry;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      TREL_LOG_INFO(logger(), "removed the leftover copy {}", path);
    } else if (errno != ENOENT) {
      TREL_LOG_WARN(logger(), "cannot remove the leftover copy {}: {}", path, errno_text());
    }
  }
  return removed;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkModel::find(std::string_view name) {
  const std::string wanted(name);
  if (!is_valid_name(wanted) || wanted == configs::BASE_NETWORK_FILE()) return nullptr;
  const std::string path = path_for(wanted);
  if (!exists_at(path)) {
    // No file of that name; a directory that cannot be reached at all is an error, as for a scan.
    const std::string dir = configs::TREL_NETWORK_DIR();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw Error("cannot list " + dir + ": " + errno_text());
    if (!S_ISDIR(st.st_mode)) throw Error("cannot list " + dir + ": not a directory");
    networks().erase(wanted);
    return nullptr;
  }
  if (auto model = networks().get(wanted)) return model;
  auto model = std::make_shared<TrelNetworkModel>(wanted, Token());
  if (networks().put_if_absent(wanted, model)) {
    TREL_LOG_DEBUG(logger(), "Added [{}]", wanted);
    return model;
  }
  return networks().get(wanted);
}

// ---- Create, copy, rename, delete ----

bool TrelNetworkModel::create(const std::string& name, const std::optional<std::string>& run_mode,
                              const std::string& instance) {
  if (name == configs::BASE_NETWORK_FILE()) return false;
  if (!is_valid_name(name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  const std::string base = configs::BASE_NETWORK_DIR() + "/" + configs::BASE_NETWORK_FILE() +
                           configs::TREL_NETWORK_EXT();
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
  const InvalidatesReadings invalidates;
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
  const InvalidatesReadings invalidates;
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
  model->remove_conf_file();
  forget_name(name);
  forget_network_list();  // its handle of the old file goes
  return make(new_name);
}

bool TrelNetworkModel::delete_network(const std::string& name) {
  LifeCycleLock life_cycle(name);
  const InvalidatesReadings invalidates;
  auto model = find(name);
  if (!model) return true;
  if (model->is_running()) return false;
  networks().erase(name);
  const std::string file = path_for(name);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Error("cannot remove " + file + ": " + errno_text());
  model->remove_conf_file();
  forget_name(name);
  forget_network_list();  // its handle of the removed file goes, so its space is given back
  return true;
}

// ---- Description ----

nlohmann::ordered_json TrelNetworkModel::json() {
  auto table = processes_now();
  return json(table);
}

nlohmann::ordered_json TrelNetworkModel::json(process_table::ProcessTable& table) {
  // The stored rows come from the settings cache, which reads (in a unit of work of its own, so the
  // caller's binding and its uncommitted work stay) only when the file changed.
  return json(table, *network_settings_cache::get(name));
}

nlohmann::ordered_json TrelNetworkModel::json(process_table::ProcessTable& table,
                                              const network_settings_cache::NetworkSettings& settings) {
  nlohmann::ordered_json description = nlohmann::ordered_json::object();
  description.get_ref<nlohmann::ordered_json::object_t&>().reserve(5);
  description["name"] = name;
  description["running"] = is_running(table);
  description["shutting_down"] = is_shutting_down();
  if (const auto* instance = settings.first(INSTANCE_KEY)) description["instance"] = instance_text(*instance);
  if (const auto* run_mode = settings.first(RUN_MODE_KEY)) description["run_mode"] = run_mode->value_text();
  return description;
}

std::optional<nlohmann::ordered_json> TrelNetworkModel::list_entry(process_table::ProcessTable& table,
                                                                   const NetworkFolder* folder) {
  // A file replaced while it was read (deleted and made again, renamed over) reads cleanly at the
  // next attempt; only a fault that stays makes an error entry.
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      if (folder == nullptr) return json(table);
      return json(table, *network_settings_cache::get(name, folder->fd()));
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

bool TrelNetworkModel::append_list_entry(process_table::ProcessTable& table, const NetworkFolder& folder,
                                         std::string& out) {
  std::shared_ptr<const network_settings_cache::NetworkSettings> settings;
  try {
    settings = network_settings_cache::get(name, {folder.fd(), folder.path(), folder.ext()});
  } catch (const StorageError&) {
    // The slow path: retried, listed with its error or left out, as list_entry decides.
    auto entry = list_entry(table, &folder);
    if (!entry) return false;
    out.append(text::json_dumps(*entry));
    return true;
  } catch (const NotFound&) {
    return false;  // deleted or renamed while the list was being made
  }
  // The members in the order of json(): name, running, shutting_down, then the rows' part.
  // Every registered name passed is_valid_name: letters, digits, "-" and "_", none of which the
  // JSON writer escapes, so the name stands between its quotes as it is.
  out.append("{\"name\": \"");
  out.append(name);
  out.push_back('"');
  out.append(is_running(table) ? ", \"running\": true" : ", \"running\": false");
  out.append(is_shutting_down() ? ", \"shutting_down\": true" : ", \"shutting_down\": false");
  out.append(settings->derived_text(settings_members_text));
  out.push_back('}');
  return true;
}

std::string TrelNetworkModel::get_instance() {
  auto instance = network_settings_cache::get(name)->find(INSTANCE_KEY);
  return instance ? instance_text(*instance) : std::string();
}

}  // namespace trel::models
