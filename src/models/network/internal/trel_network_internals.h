// What the parts of the network model share (trel_networks.cpp, trel_network_program.cpp,
// trel_network_runs.cpp): fixed texts, file helpers, command helpers, the settings rows and the
// life-cycle locks. For the model's own files only.
//
// Thread-safety: every function may be called from any thread; a TempFile, a NameLock and a
// LifeCycleLock belong to the thread that made them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/errors.h"
#include "common/files.h"
#include "kept/process_table.h"
#include "models/network/internal/network_folder.h"
#include "models/network/trel_network_constants.h"
#include "models/network_settings_cache.h"
#include "outside/models/settings.h"

namespace trel::models {
class TrelNetworkModel;
}  // namespace trel::models

namespace trel::models::detail {

inline constexpr std::string_view TEMPLATE_NAME_MARK = "CONFIG_NAME";
inline constexpr std::string_view AUTOSTART_FALSE = "autostart=false";
inline constexpr std::string_view AUTOSTART_TRUE = "autostart=true";
inline constexpr std::string_view PROGRAM_PREFIX = "lumend-";
inline constexpr std::string_view NETWORK_PROGRAM_NAME = "lumend";
inline constexpr std::string_view RUNNING_PATTERN_SUFFIX = ".trel";
inline constexpr std::string_view RUN_MODE_KEY = "run_mode";
inline constexpr std::string_view DEFAULT_RUN_MODE = "mt";
inline constexpr std::string_view INSTANCE_KEY = "static_server_id";

std::shared_ptr<spdlog::logger> logger();
// A process table as fresh as the call, for the decisions of the life cycle and the run monitor.
process_table::ProcessTable processes_now();
// {"message": message} with `status`.
ReplyPair message_reply(std::string_view message, int status);
using files::errno_text;
// TREL_NETWORK_DIR + "/" + name + TREL_NETWORK_EXT; checks nothing.
std::string network_file_path(std::string_view name);

// ---- Files ----
using files::read_whole_file;                   // throws trel::Error when the file cannot be read
bool exists_at(const std::string& path);        // anything at the path (a link is not followed)
bool is_regular_file(const std::string& path);  // a regular file (a link is followed)
using files::replace_file;                      // one step, the file and its folder synced
// Creates the file at `path` with `text` unless something exists there; true when it was created.
bool create_file_exclusively(const std::string& path, std::string_view text);
// Every old_str in `text` replaced by new_str (nothing for an empty old_str).
void replace_all(std::string& text, std::string_view old_str, std::string_view new_str);
// The lines of `text`, each with its line end.
std::vector<std::string> lines_of(const std::string& text);
// Copies the SQLite database at `source` into a new file at `destination` through SQLite's backup
// interface: a consistent snapshot even while the source is being written. The copy is made in a
// temporary file and then linked into place, so the destination never holds a partial copy and an
// existing destination is never replaced. `prepare`, when given, runs on the complete copy (its
// path) before it is linked into place. Returns false when something exists at `destination`.
bool copy_database(const std::string& source, const std::string& destination,
                   const std::function<void(const std::string&)>& prepare = {});

// ---- Commands ----
// Runs a command as an argument list with inherited output and answers its exit status.
int run_command(const std::vector<std::string>& argv);
// "supervisorctl", then "-c <config>" when SUPERVISORCTL_CONFIG is set, then `words`.
std::vector<std::string> supervisorctl(std::initializer_list<std::string> words);
std::string kernel_version_text();  // "" when it cannot be read
bool contains_ubuntu(std::string text);

// ---- Settings rows (of the bound unit of work) ----
std::optional<SettingsModel> setting_row(std::string_view key);
void add_setting(std::string_view key, const std::string& value);
// The text form of a stored instance id, as the serial-number value shows it.
std::string instance_text(const SettingsModel& row);
// The description's members that come from the stored rows, as JSON text after the first three
// members: `, "instance": ...` and `, "run_mode": ...` for the rows that exist, in that order.
std::string settings_members_text(const network_settings_cache::NetworkSettings& settings);

// ---- Folder scan ----
// A network file of the folder: the network's name and the file's inode as the scan saw it.
struct FolderEntry {
  std::string name;
  ino_t inode = 0;
};
// The network files of the folder in the scan's order: stems failing is_valid_name, and the
// template BASE_NETWORK_FILE, left out. Throws trel::Error when the folder cannot be listed.
std::vector<FolderEntry> scan_network_folder(const NetworkFolder& folder);
// Registers the models of `entries` missing from the registry, removes those of names not in
// them, and answers the registered models in registration order (TrelNetworkRegistry::all).
std::vector<std::shared_ptr<TrelNetworkModel>> registered_for(const std::vector<FolderEntry>& entries);

// ---- Life-cycle locks ----
// A table of locks, one per name: a name's entry exists while its lock is held or waited for.
struct NameLockTable;
// The life-cycle locks of the network names (see LifeCycleLock).
NameLockTable& life_cycle_locks();
// The locks of the supervisor updates of each network's program (trel_network_program.cpp).
NameLockTable& program_update_locks();

// A name's lock has as many operations waiting for it as it may have: the caller gives up at once.
class LifeCycleBusy : public Error {
 public:
  using Error::Error;
};

// Holds the lock of one name in a table (the life-cycle locks unless another table is named).
class NameLock {
 public:
  explicit NameLock(const std::string& name) : NameLock(life_cycle_locks(), name) {}
  NameLock(NameLockTable& table, const std::string& name);
  // As above, but throws LifeCycleBusy, holding nothing, when `max_waiters` callers wait for the
  // lock already (besides its holder).
  NameLock(NameLockTable& table, const std::string& name, std::size_t max_waiters);
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  struct Slot;  // the lock of one name and the count of its users

 private:
  NameLockTable& table_;
  const std::string name_;
  Slot* slot_ = nullptr;
};

// Holds the life-cycle locks of one or two network names, taken in name order so that two
// operations that lock the same two names can never wait for each other in a circle.
class LifeCycleLock {
 public:
  explicit LifeCycleLock(const std::string& name) : first_(name) {}
  // One name's lock, given up at once (LifeCycleBusy) when `max_waiters` wait for it already.
  LifeCycleLock(const std::string& name, std::size_t max_waiters) : first_(life_cycle_locks(), name, max_waiters) {}
  LifeCycleLock(const std::string& a, const std::string& b) : first_(std::min(a, b)) {
    if (a != b) second_.emplace(std::max(a, b));
  }

 private:
  NameLock first_;
  std::optional<NameLock> second_;
};

// The number of names with a life-cycle lock now.
std::size_t life_cycle_lock_count();

// Makes the process-table readings begun so far too old for the lists when it ends: a list asked
// for after a change of this service never shows the state before it.
class InvalidatesReadings {
 public:
  InvalidatesReadings() = default;
  ~InvalidatesReadings() { process_table::ProcessTable::invalidate(); }
  InvalidatesReadings(const InvalidatesReadings&) = delete;
  InvalidatesReadings& operator=(const InvalidatesReadings&) = delete;
};

}  // namespace trel::models::detail
