#include "models/trel_network_internals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>

#include "bxp/brixana_serial_number.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/process.h"
#include "configs.h"

namespace trel::models::detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("models.TrelNetworkModel"); }

// A table as fresh as the call, for the decisions of the life cycle and the run monitor.
process_table::ProcessTable processes_now() {
  return process_table::ProcessTable(std::string(NETWORK_PROGRAM_NAME), std::string(RUNNING_PATTERN_SUFFIX));
}

ReplyPair message_reply(std::string_view message, int status) {
  return ReplyPair{nlohmann::ordered_json{{"message", message}}, status};
}

std::string errno_text() { return std::strerror(errno); }

std::string network_file_path(std::string_view name) {
  return configs::TREL_NETWORK_DIR() + "/" + std::string(name) + configs::TREL_NETWORK_EXT();
}

// ---- Files ----

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path + ": " + errno_text());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error("cannot read " + path + ": " + errno_text());
  return text.str();
}

bool exists_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// A temporary file beside `path` (its name never ends in the extensions that others scan for),
// removed at the end unless released.
class TempFile {
 public:
  explicit TempFile(const std::string& path) {
    std::string tmpl = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw Error("cannot create a file beside " + path + ": " + errno_text());
    fd_ = fd;
    path_ = tmpl;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("cannot write " + path_ + ": " + errno_text());
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_synced() {
    if (::fsync(fd_) != 0) throw Error("cannot write " + path_ + ": " + errno_text());
    ::close(fd_);
    fd_ = -1;
  }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

mode_t mode_of(const std::string& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

}  // namespace

// Replaces the file at `path` by `text` in one step: readers see the old or the new whole file.
void replace_file(const std::string& path, std::string_view text) {
  TempFile tmp(path);
  ::fchmod(tmp.fd(), mode_of(path, 0644));
  tmp.write_all(text);
  tmp.close_synced();
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw Error("cannot replace " + path + ": " + errno_text());
  tmp.release();
}

// Creates the file at `path` with `text` unless something exists there; true when it was created.
bool create_file_exclusively(const std::string& path, std::string_view text) {
  TempFile tmp(path);
  ::fchmod(tmp.fd(), 0644);
  tmp.write_all(text);
  tmp.close_synced();
  if (::link(tmp.path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw Error("cannot create " + path + ": " + errno_text());
  }
  return true;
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
  SQLite::Database from(source, SQLite::OPEN_READONLY);
  from.setBusyTimeout(5000);
  TempFile tmp(destination);
  tmp.close_synced();
  {
    SQLite::Database to(tmp.path(), SQLite::OPEN_READWRITE);
    SQLite::Backup backup(to, from);
    backup.executeStep(-1);
  }
  if (prepare) prepare(tmp.path());
  if (::link(tmp.path().c_str(), destination.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw Error("cannot create " + destination + ": " + errno_text());
  }
  return true;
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
  std::ifstream in(configs::KERNEL_VERSION_PATH(), std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string() : text.str();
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

// ---- Life-cycle locks ----

namespace {

// The life-cycle locks, one per name while someone holds or waits for it: an entry is made by the
// first taker and removed by the last one to let go, so names no longer used keep nothing.
struct LifeCycleLocks {
  std::mutex mutex;  // guards by_name and each slot's users; never held while a slot is waited for
  std::unordered_map<std::string, std::unique_ptr<NameLock::Slot>> by_name;
};

LifeCycleLocks& life_cycle_locks() {
  static auto& locks = *new LifeCycleLocks;  // never destroyed: detached threads may lock at exit
  return locks;
}

}  // namespace

struct NameLock::Slot {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by LifeCycleLocks::mutex
};

NameLock::NameLock(const std::string& name) : name_(name) {
  auto& locks = life_cycle_locks();
  {
    std::lock_guard guard(locks.mutex);
    auto& slot = locks.by_name[name_];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->users;
    slot_ = slot.get();
  }
  slot_->mutex.lock();
}

NameLock::~NameLock() {
  slot_->mutex.unlock();
  auto& locks = life_cycle_locks();
  std::lock_guard guard(locks.mutex);
  if (--slot_->users == 0) locks.by_name.erase(name_);
}

std::size_t life_cycle_lock_count() {
  auto& locks = life_cycle_locks();
  std::lock_guard guard(locks.mutex);
  return locks.by_name.size();
}

}  // namespace trel::models::detail
