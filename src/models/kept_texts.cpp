#include "models/kept_texts.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/loop_mark.h"
#include "common/no_destructor.h"
#include "configs.h"

namespace trel::models::kept_texts {
namespace {

using file_state::FileStatus;

struct Entry {
  std::string key;
  Text text;
  Remake remake;       // empty for none
  bool given = false;  // to a reader, since it was made
};

// The texts of one file, all made at one status of it, the oldest first.
struct File {
  FileStatus status;
  folder_watch::Mark watch;  // when set, it alone validates the texts
  std::vector<Entry> entries;
  std::size_t bytes = 0;  // of the entries' texts
};

struct alignas(64) Table {
  std::mutex mutex;                               // held for one lookup or store
  std::unordered_map<std::string, File> by_path;  // guarded by mutex
};

constexpr std::size_t SHARDS = 16;

struct State {
  std::array<Table, SHARDS> tables;
  std::atomic<std::size_t> bytes{0};   // of every kept text: reserved before a text is stored
  std::atomic<std::size_t> victim{0};  // the shard that gives up a file next to make room
};

State& state() {
  static NoDestructor<State> s;  // request threads may still ask while the process exits
  return *s;
}

Table& table(const std::string& path) { return state().tables[std::hash<std::string>{}(path) % SHARDS]; }

void release(std::size_t n) { state().bytes.fetch_sub(n, std::memory_order_relaxed); }

// Drops the entry of `file` at `index`; the caller holds the file's shard.
void drop_entry(File& file, std::size_t index) {
  const std::size_t n = file.entries[index].text->size();
  file.bytes -= n;
  release(n);
  file.entries.erase(file.entries.begin() + static_cast<std::ptrdiff_t>(index));
}

// Drops the file that `it` points at; the caller holds its shard.
void drop_file(Table& t, std::unordered_map<std::string, File>::iterator it) {
  release(it->second.bytes);
  t.by_path.erase(it);
}

// Drops the texts of one file of some shard, taking one shard's lock at a time: false when no
// shard holds any.
bool drop_some_file() {
  for (std::size_t i = 0; i < SHARDS; ++i) {
    Table& t = state().tables[state().victim.fetch_add(1, std::memory_order_relaxed) % SHARDS];
    std::lock_guard lock(t.mutex);
    if (!t.by_path.empty()) {
      drop_file(t, t.by_path.begin());
      return true;
    }
  }
  return false;
}

// Reserves `n` bytes of the bound for a text about to be kept, dropping other files' texts to make
// room; false when the text can never fit. Called with no shard locked.
bool reserve(std::size_t n) {
  const std::size_t bound = configs::KEPT_REPLY_BYTES();
  if (n > bound) return false;
  std::size_t held = state().bytes.load(std::memory_order_relaxed);
  while (true) {
    while (held + n <= bound) {
      if (state().bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
    }
    if (!drop_some_file()) return false;
    held = state().bytes.load(std::memory_order_relaxed);
  }
}

// Whether texts kept at status `kept_at` (and folder watch mark `watch`, when set) still hold for
// the file at `path`. Called with no shard locked.
bool holds(const std::string& path, const FileStatus& kept_at, const folder_watch::Mark& watch) {
  return watch ? folder_watch::unchanged_path(watch, path) : FileStatus::of_path(path) == kept_at;
}

// Drops the texts of the file at `path` when they are still those kept at `kept_at`.
void drop_if_kept_at(Table& t, const std::string& path, const FileStatus& kept_at) {
  std::lock_guard lock(t.mutex);
  if (const auto it = t.by_path.find(path); it != t.by_path.end() && it->second.status == kept_at) drop_file(t, it);
}

}  // namespace

Text find(const std::string& path, std::string_view key) {
  Table& t = table(path);
  FileStatus kept_at;
  folder_watch::Mark watch;
  Text text;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.by_path.find(path);
    if (it == t.by_path.end()) return nullptr;
    for (Entry& entry : it->second.entries) {
      if (entry.key == key) {
        text = entry.text;
        entry.given = true;  // whether it holds is told below; if not, the entry goes
      }
    }
    if (!text) return nullptr;
    kept_at = it->second.status;
    watch = it->second.watch;
  }
  // Looked at only when something is kept, and outside the lock.
  if (holds(path, kept_at, watch)) return text;
  drop_if_kept_at(t, path, kept_at);
  return nullptr;
}

std::vector<Remake> remakes_after_change(const std::string& path) {
  Table& t = table(path);
  FileStatus kept_at;
  folder_watch::Mark watch;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.by_path.find(path);
    if (it == t.by_path.end()) return {};
    kept_at = it->second.status;
    watch = it->second.watch;
  }
  if (holds(path, kept_at, watch)) return {};
  std::vector<Remake> remakes;
  std::lock_guard lock(t.mutex);
  const auto it = t.by_path.find(path);
  if (it == t.by_path.end() || !(it->second.status == kept_at)) return {};  // dropped or kept anew since
  for (Entry& entry : it->second.entries) {
    if (entry.given && entry.remake) remakes.push_back(std::move(entry.remake));
  }
  drop_file(t, it);
  return remakes;
}

std::optional<Mark> mark(const std::string& path) {
  TREL_NOT_ON_LOOP("kept_texts::mark");
  // Before the status: a change after it voids the text.
  if (folder_watch::Mark watch = folder_watch::track_path(path)) {
    const auto state = file_state::journal_file_state(AT_FDCWD, path, path);
    if (!state) return std::nullopt;
    return Mark{state->status, std::move(watch)};
  }
  // Taken before the status: a status is settled only by a margin from a clock read before it.
  const std::int64_t now = file_state::realtime_seconds();
  // A file written within the margin (while a client writes to it often) is not looked at further.
  if (const auto first = FileStatus::of_path(path); !first || !file_state::settled(*first, now)) return std::nullopt;
  const auto state = file_state::journal_file_state(AT_FDCWD, path, path);
  if (!state || !file_state::settled(state->status, now)) return std::nullopt;
  return Mark{state->status, {}};
}

namespace {

Text keep_entry(const std::string& path, std::string key, const Mark& mark, std::string text, Remake remake,
                bool given) {
  Text shared = std::make_shared<const std::string>(std::move(text));
  // Changed while the text was made?
  if (!holds(path, mark.status, mark.watch)) return shared;
  const std::size_t n = shared->size();
  if (!reserve(n)) return shared;
  const std::size_t most_files = configs::KEPT_REPLY_FILES();
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  auto it = t.by_path.find(path);
  if (it == t.by_path.end()) {
    if (t.by_path.size() >= (most_files + SHARDS - 1) / SHARDS) {
      release(n);
      return shared;
    }
    it = t.by_path.emplace(path, File{mark.status, mark.watch, {}, 0}).first;
  }
  File& file = it->second;
  if (file.watch.watch == mark.watch.watch && file.watch.seq > mark.watch.seq) {
    release(n);  // texts of a later mark are kept: this one is left to the next lookup
    return shared;
  }
  if (!(file.status == mark.status) || file.watch.watch != mark.watch.watch || file.watch.seq != mark.watch.seq) {
    // The marked state is the file's state now: texts of another one go.
    file.status = mark.status;
    file.watch = mark.watch;
    while (!file.entries.empty()) drop_entry(file, file.entries.size() - 1);
  }
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    if (file.entries[i].key == key) {
      drop_entry(file, i);
      break;
    }
  }
  if (file.entries.size() >= MOST_KEPT_TEXTS_PER_FILE) drop_entry(file, 0);
  file.entries.push_back({std::move(key), shared, std::move(remake), given});
  file.bytes += n;
  return shared;
}

}  // namespace

Text keep(const std::string& path, std::string key, const Mark& mark, std::string text, Remake remake) {
  return keep_entry(path, std::move(key), mark, std::move(text), std::move(remake), true);
}

Text keep_remade(const std::string& path, std::string key, const Mark& mark, std::string text, Remake remake) {
  return keep_entry(path, std::move(key), mark, std::move(text), std::move(remake), false);
}

void forget(const std::string& path) {
  Table& t = table(path);
  std::lock_guard lock(t.mutex);
  if (const auto it = t.by_path.find(path); it != t.by_path.end()) drop_file(t, it);
}

void clear() {
  for (Table& t : state().tables) {
    std::lock_guard lock(t.mutex);
    while (!t.by_path.empty()) drop_file(t, t.by_path.begin());
  }
}

std::size_t size() {
  std::size_t n = 0;
  for (Table& t : state().tables) {
    std::lock_guard lock(t.mutex);
    n += t.by_path.size();
  }
  return n;
}

std::size_t bytes() { return state().bytes.load(std::memory_order_relaxed); }

}  // namespace trel::models::kept_texts
