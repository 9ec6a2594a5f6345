#include "models/network/internal/trel_network_internals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bxp/brixana_serial_number.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/loop_mark.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "common/text_form.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel::models::detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("models.TrelNetworkModel"); }

// A table as fresh as the call, for the decisions of the life cycle and the run monitor.
process_table::ProcessTable processes_now() {
  return process_table::ProcessTable(std::string(NETWORK_PROGRAM_NAME), std::string(RUNNING_PATTERN_SUFFIX));
}

ReplyPair message_reply(std::string_view message, int status) {
  return ReplyPair{nlohmann::ordered_json{{"message", message}}, status};
}

std::string network_file_path(std::string_view name) {
  return db::network_path_in(configs::TREL_NETWORK_DIR(), name, configs::TREL_NETWORK_EXT());
}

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
  auto tmp = files::TempFile::beside(path);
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
                   const std::function<void(const std::string&)>& prepare) {
  auto tmp = files::TempFile::beside(destination);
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

// The description's members that come from the stored rows, as JSON text after the first three
// members: `, "instance": ...` and `, "run_mode": ...` for the rows that exist, in that order.
std::string settings_members_text(const network_settings_cache::NetworkSettings& settings) {
  std::string out;
  if (const auto* instance = settings.first(INSTANCE_KEY)) {
    out.append(", \"instance\": ");
    out.append(text::json_dumps(nlohmann::ordered_json(instance_text(*instance))));
  }
  if (const auto* run_mode = settings.first(RUN_MODE_KEY)) {
    out.append(", \"run_mode\": ");
    out.append(text::json_dumps(nlohmann::ordered_json(run_mode->value_text())));
  }
  return out;
}

// ---- Life-cycle locks ----

// One lock per name while someone holds or waits for it: an entry is made by the first taker and
// removed by the last one to let go, so names no longer used keep nothing.
struct NameLockTable {
  std::mutex mutex;  // guards by_name and each slot's users; never held while a slot is waited for
  std::unordered_map<std::string, std::unique_ptr<NameLock::Slot>> by_name;
};

NameLockTable& life_cycle_locks() {
  static NoDestructor<NameLockTable> locks;  // detached threads may lock at exit
  return *locks;
}

NameLockTable& program_update_locks() {
  static NoDestructor<NameLockTable> locks;  // run monitors may update at exit
  return *locks;
}

struct NameLock::Slot {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by NameLockTable::mutex
};

NameLock::NameLock(NameLockTable& table, const std::string& name) : table_(table), name_(name) {
  TREL_NOT_ON_LOOP("a name lock");
  {
    std::lock_guard guard(table_.mutex);
    auto& slot = table_.by_name[name_];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->users;
    slot_ = slot.get();
  }
  slot_->mutex.lock();
}

NameLock::NameLock(NameLockTable& table, const std::string& name, std::size_t max_waiters)
    : table_(table), name_(name) {
  TREL_NOT_ON_LOOP("a name lock");
  {
    std::lock_guard guard(table_.mutex);
    auto& slot = table_.by_name[name_];
    if (!slot) slot = std::make_unique<Slot>();
    // users counts the holder and the waiters.
    if (slot->users > max_waiters) {
      throw LifeCycleBusy(std::to_string(slot->users - 1) + " operations of it wait for their turn already");
    }
    ++slot->users;
    slot_ = slot.get();
  }
  slot_->mutex.lock();
}

NameLock::~NameLock() {
  slot_->mutex.unlock();
  std::lock_guard guard(table_.mutex);
  if (--slot_->users == 0) table_.by_name.erase(name_);
}

std::size_t life_cycle_lock_count() {
  auto& locks = life_cycle_locks();
  std::lock_guard guard(locks.mutex);
  return locks.by_name.size();
}

}  // namespace trel::models::detail
