#include "models/kept_replies.h"

#include <fcntl.h>

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/no_destructor.h"
#include "configs.h"

namespace trel::models::kept_replies {
namespace {

using network_settings_cache::FileStatus;

struct Entry {
  std::string key;
  Kept reply;
};

// The replies of one file, all made at one status of it, the oldest first.
struct File {
  FileStatus status;
  std::vector<Entry> entries;
};

struct alignas(64) Table {
  std::mutex mutex;                               // held for one lookup or store
  std::unordered_map<std::string, File> by_path;  // guarded by mutex
};

constexpr std::size_t SHARDS = 16;

std::array<Table, SHARDS>& tables() {
  static NoDestructor<std::array<Table, SHARDS>> t;  // request threads may still ask while the process exits
  return *t;
}

Table& table(const std::string& path) { return tables()[std::hash<std::string>{}(path) % SHARDS]; }

}  // namespace

std::optional<Kept> find(const std::string& path, std::string_view key) {
  const std::optional<FileStatus> now = FileStatus::of_path(path);
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  const auto it = t.by_path.find(path);
  if (it == t.by_path.end()) return std::nullopt;
  if (now != it->second.status) {
    t.by_path.erase(it);
    return std::nullopt;
  }
  for (const Entry& entry : it->second.entries) {
    if (entry.key == key) return entry.reply;
  }
  return std::nullopt;
}

std::optional<Mark> mark(const std::string& path) {
  // Taken before the status: a status is settled only by a margin from a clock read before it.
  const std::int64_t now = network_settings_cache::realtime_seconds();
  // A file written within the margin (while a client writes to it often) is not looked at further.
  if (const auto first = FileStatus::of_path(path);
      !first || first->ctime_s + network_settings_cache::SETTLE_SECONDS >= now) {
    return std::nullopt;
  }
  const auto status = network_settings_cache::journal_file_status(AT_FDCWD, path, path);
  if (!status || status->ctime_s + network_settings_cache::SETTLE_SECONDS >= now) return std::nullopt;
  return Mark{*status};
}

void keep(const std::string& path, std::string key, const Mark& mark, int status, std::string text) {
  const std::optional<FileStatus> now = FileStatus::of_path(path);
  if (now != mark.status) return;  // changed while the reply was made
  const std::size_t most_files = configs::KEPT_REPLY_FILES();
  Kept reply{status, std::make_shared<const std::string>(std::move(text))};
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  auto it = t.by_path.find(path);
  if (it == t.by_path.end()) {
    if (t.by_path.size() >= (most_files + SHARDS - 1) / SHARDS) return;
    it = t.by_path.emplace(path, File{mark.status, {}}).first;
  }
  File& file = it->second;
  if (!(file.status == mark.status)) {  // the marked status is the file's status now
    file.status = mark.status;
    file.entries.clear();
  }
  for (Entry& entry : file.entries) {
    if (entry.key == key) {
      entry.reply = std::move(reply);
      return;
    }
  }
  if (file.entries.size() >= MOST_KEPT_REPLIES_PER_FILE) file.entries.erase(file.entries.begin());
  file.entries.push_back({std::move(key), std::move(reply)});
}

void forget(const std::string& path) {
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  t.by_path.erase(path);
}

void clear() {
  for (Table& t : tables()) {
    std::lock_guard lock(t.mutex);
    t.by_path.clear();
  }
}

std::size_t size() {
  std::size_t n = 0;
  for (Table& t : tables()) {
    std::lock_guard lock(t.mutex);
    n += t.by_path.size();
  }
  return n;
}

}  // namespace trel::models::kept_replies
