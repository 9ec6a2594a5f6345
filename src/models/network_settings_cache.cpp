#include "models/network_settings_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/no_destructor.h"
#include "configs.h"
#include "db.h"
#include "models/folder_watch.h"

namespace trel::models::network_settings_cache {
namespace {

// What identifies one state of a database file: its status and the change counter of its header.
struct FileState {
  FileStatus status;
  std::uint32_t change_counter = 0;
  bool operator==(const FileState&) const = default;
};

constexpr off_t HEADER_READ_SIZE = 28;       // through the change counter
constexpr off_t WRITE_VERSION_OFFSET = 18;   // 1: rollback journal, 2: write-ahead log
constexpr off_t CHANGE_COUNTER_OFFSET = 24;  // 4 bytes, big-endian

// The first `size` bytes of the database file at `path`, read through SQLite's own file layer:
// POSIX record locks belong to the process and the file, so a close() of any other descriptor of
// the file would release the locks of every connection of this process on it; SQLite's layer
// keeps such a descriptor open until those locks are gone. False when the file cannot be opened
// or is shorter.
bool read_header(const std::string& path, unsigned char* header, int size) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  // Zeroed: a failed open leaves no methods, and then nothing is to be closed.
  const std::size_t words = (static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                            sizeof(std::max_align_t);
  std::vector<std::max_align_t> memory(words);
  auto* file = reinterpret_cast<sqlite3_file*>(memory.data());
  int flags = 0;
  bool read = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) == SQLITE_OK &&
              file->pMethods->xRead(file, header, size, 0) == SQLITE_OK;
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  return read;
}

// The state of the file `at` relative to `folder_fd` (`path` as a whole), or nullopt when it
// cannot be told exactly (missing, unreadable, too short to hold a header, in write-ahead-log
// mode, or changed while it was looked at).
std::optional<FileState> state_of(int folder_fd, const std::string& at, const std::string& path) {
  struct stat st {};
  if (::fstatat(folder_fd, at.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char header[HEADER_READ_SIZE];
  if (!read_header(path, header, sizeof header)) return std::nullopt;
  // The header belongs to that status only when the file still has it.
  struct stat again {};
  if (::fstatat(folder_fd, at.c_str(), &again, 0) != 0 || !(FileStatus::of(again) == FileStatus::of(st))) {
    return std::nullopt;
  }
  if (header[WRITE_VERSION_OFFSET] != 1 || header[WRITE_VERSION_OFFSET + 1] != 1) return std::nullopt;
  FileState state;
  state.status = FileStatus::of(st);
  const unsigned char* c = header + CHANGE_COUNTER_OFFSET;
  state.change_counter = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
  return state;
}

struct Kept {
  FileState state;
  // The state's status-change time was settled when the state was taken: the file's status alone
  // then tells whether it changed since, and its header need not be read.
  bool settled = false;
  std::shared_ptr<const NetworkSettings> settings;
  folder_watch::Mark mark;  // taken before the state: while it vouches, nothing else is looked at
};

// The kept readings, in shards by path, so that the many lookups of concurrent lists do not all
// meet on one lock; each shard on cache lines of its own, so that the lock words of neighbouring
// shards are not written through one line.
struct alignas(64) Table {
  std::shared_mutex mutex;                        // shared for lookups, exclusive for stores
  std::unordered_map<std::string, Kept> by_path;  // guarded by mutex
};

constexpr std::size_t SHARDS = 64;

std::array<Table, SHARDS>& tables() {
  static NoDestructor<std::array<Table, SHARDS>> t;  // outlives every thread that may still ask at exit
  return *t;
}

Table& table(const std::string& path) { return tables()[std::hash<std::string>{}(path) % SHARDS]; }

std::shared_ptr<const NetworkSettings> read_now(const std::string& name) {
  db::ScopedSession session(name);
  return std::make_shared<const NetworkSettings>(SettingsModel::rows({{"setting_class", std::string(SYSTEM_CLASS)},
                                                                      {"setting_id", SYSTEM_ID}}));
}

}  // namespace

std::optional<SettingsModel> NetworkSettings::find(std::string_view key) const {
  if (const SettingsModel* row = first(key)) return *row;
  return std::nullopt;
}

const SettingsModel* NetworkSettings::first(std::string_view key) const {
  for (const auto& row : rows_) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

const std::string& NetworkSettings::derived_text(
    const std::function<std::string(const NetworkSettings&)>& write) const {
  std::call_once(derived_once_, [&] { derived_ = write(*this); });
  return derived_;
}

namespace {

// What `t` keeps for `path` (a copy, made under the shard's lock), or an empty Kept.
Kept kept_at(Table& t, const std::string& path) {
  std::shared_lock lock(t.mutex);
  const auto it = t.by_path.find(path);
  return it == t.by_path.end() ? Kept{} : it->second;
}

// The reading of network `name`, whose file is `at` relative to `folder_fd` and `path` as a whole.
Validated get_at(const std::string& name, int folder_fd, const std::string& path, const std::string& at) {
  Table& t = table(path);
  // The folder's change notification first: while it vouches for the kept reading, the file is not
  // looked at at all.
  if (Kept kept = kept_at(t, path); folder_watch::unchanged_path(kept.mark, path)) {
    return {std::move(kept.settings), kept.state.status, kept.settled, std::move(kept.mark)};
  }
  struct stat st {};
  if (::fstatat(folder_fd, at.c_str(), &st, 0) == 0) {
    std::shared_lock lock(t.mutex);
    auto it = t.by_path.find(path);
    if (it != t.by_path.end() && it->second.settled && it->second.state.status == FileStatus::of(st)) {
      return {it->second.settings, it->second.state.status, true, {}};
    }
  }
  // Both taken before the state: events after the mark void the reading, and a state is settled
  // only by a margin from a clock read before it.
  folder_watch::Mark mark = folder_watch::track_path(path);
  const std::int64_t now = realtime_seconds();
  const std::optional<FileState> before = state_of(folder_fd, at, path);
  const bool settled = before && before->status.ctime_s + SETTLE_SECONDS < now;
  if (before) {
    std::lock_guard lock(t.mutex);
    auto it = t.by_path.find(path);
    if (it != t.by_path.end() && it->second.state == *before) {
      it->second.settled = it->second.settled || settled;
      it->second.mark = mark;  // the same content as at the mark
      return {it->second.settings, before->status, it->second.settled, std::move(mark)};
    }
  } else {
    std::lock_guard lock(t.mutex);
    t.by_path.erase(path);
  }
  auto settings = read_now(name);
  // Kept only when the file did not change while it was read: the reading then belongs to
  // exactly that state. Otherwise the next call reads again.
  if (before && state_of(folder_fd, at, path) == before) {
    std::lock_guard lock(t.mutex);
    t.by_path[path] = Kept{*before, settled, settings, mark};
    return {std::move(settings), before->status, settled, std::move(mark)};
  }
  return {std::move(settings), std::nullopt, false, {}};
}

}  // namespace

std::int64_t realtime_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

FileStatus FileStatus::of(const struct stat& st) {
  return FileStatus{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<FileStatus> FileStatus::of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return of(st);
}

std::optional<FileStatus> journal_file_status(int folder_fd, const std::string& at, const std::string& path) {
  auto state = state_of(folder_fd, at, path);
  if (!state) return std::nullopt;
  return state->status;
}

std::shared_ptr<const NetworkSettings> get(const std::string& name) { return get(name, AT_FDCWD); }

std::shared_ptr<const NetworkSettings> get(const std::string& name, int folder_fd) {
  const std::string path = db::network_path(name);
  // The file relative to the open folder, or by its whole path.
  const std::string at = folder_fd == AT_FDCWD ? path : name + configs::TREL_NETWORK_EXT();
  return get_at(name, folder_fd, path, at).settings;
}

std::shared_ptr<const NetworkSettings> get(const std::string& name, const Folder& folder) {
  return get_validated(name, folder).settings;
}

Validated vouched(const std::string& name, const Folder& folder) {
  std::string path;
  path.reserve(folder.path.size() + 1 + name.size() + folder.ext.size());
  path.append(folder.path).append("/").append(name).append(folder.ext);
  Kept kept = kept_at(table(path), path);
  if (!folder_watch::unchanged_path(kept.mark, path)) return {};
  return {std::move(kept.settings), kept.state.status, kept.settled, std::move(kept.mark)};
}

Validated get_validated(const std::string& name, const Folder& folder) {
  // The same refusal as db::network_path's of a name that is no file name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return {get(name, folder.fd), std::nullopt, false, {}};
  }
  std::string at;
  at.reserve(name.size() + folder.ext.size());
  at.append(name).append(folder.ext);
  std::string path;
  path.reserve(folder.path.size() + 1 + at.size());
  path.append(folder.path).append("/").append(at);
  return get_at(name, folder.fd, path, at);
}

void clear() {
  for (Table& t : tables()) {
    std::lock_guard lock(t.mutex);
    t.by_path.clear();
  }
}

void forget(const std::string& name) {
  const std::string path = db::network_path(name);
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  t.by_path.erase(path);
}

std::size_t size() {
  std::size_t n = 0;
  for (Table& t : tables()) {
    std::shared_lock lock(t.mutex);
    n += t.by_path.size();
  }
  return n;
}

}  // namespace trel::models::network_settings_cache
