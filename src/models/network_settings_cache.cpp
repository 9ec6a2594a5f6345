#include "models/network_settings_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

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
#include "file_state.h"
#include "models/folder_watch.h"

namespace trel::models::network_settings_cache {
namespace {

using file_state::DatabaseFileState;
using file_state::FileStatus;

struct Kept {
  DatabaseFileState state;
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

// The rows of the network file at `path` (as db::network_path gives it).
std::shared_ptr<const NetworkSettings> read_now(const std::string& path) {
  auto session = db::ScopedSession::for_network_file(path);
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

// The reading of the network file `at` relative to `folder_fd`, `path` as a whole.
Validated get_at(int folder_fd, const std::string& path, const std::string& at) {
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
  const std::int64_t now = file_state::realtime_seconds();
  const std::optional<DatabaseFileState> before = file_state::journal_file_state(folder_fd, at, path);
  const bool settled = before && file_state::settled(before->status, now);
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
  auto settings = read_now(path);
  // Kept only when the file did not change while it was read: the reading then belongs to
  // exactly that state. Otherwise the next call reads again.
  if (before && file_state::journal_file_state(folder_fd, at, path) == before) {
    std::lock_guard lock(t.mutex);
    t.by_path[path] = Kept{*before, settled, settings, mark};
    return {std::move(settings), before->status, settled, std::move(mark)};
  }
  return {std::move(settings), std::nullopt, false, {}};
}

}  // namespace

std::shared_ptr<const NetworkSettings> get(const std::string& name) { return get(name, AT_FDCWD); }

std::shared_ptr<const NetworkSettings> get(const std::string& name, int folder_fd) {
  const std::string path = db::network_path(name);
  // The file relative to the open folder, or by its whole path.
  const std::string at = folder_fd == AT_FDCWD ? path : name + configs::TREL_NETWORK_EXT();
  return get_at(folder_fd, path, at).settings;
}

std::shared_ptr<const NetworkSettings> get(const std::string& name, const Folder& folder) {
  return get_validated(name, folder).settings;
}

Validated vouched(const std::string& name, const Folder& folder) {
  const std::string path = db::network_path_in(folder.path, name, folder.ext);
  Kept kept = kept_at(table(path), path);
  if (!folder_watch::unchanged_path(kept.mark, path)) return {};
  return {std::move(kept.settings), kept.state.status, kept.settled, std::move(kept.mark)};
}

Validated get_validated(const std::string& name, const Folder& folder) {
  // db::network_path's refusal of a name that is no file name.
  if (!db::is_file_name(name)) return {get(name, folder.fd), std::nullopt, false, {}};
  const std::string path = db::network_path_in(folder.path, name, folder.ext);
  return get_at(folder.fd, path, path.substr(folder.path.size() + 1));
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
