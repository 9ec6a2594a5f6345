#include "kept/kept_files.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/loop_mark.h"
#include "common/no_destructor.h"
#include "kept/file_state.h"
#include "kept/folder_watch.h"
#include "platform/configs.h"

namespace trel::models::kept_files {
namespace {

struct Entry {
  std::string key;
  Value value;
  std::size_t bytes = 0;
  Remake remake;       // empty for none
  bool given = false;  // to a reader, since it was made
};

// A build running now: its mark, taken before it read the file, and the value it will give.
struct Flight {
  explicit Flight(folder_watch::Mark m) : mark(std::move(m)), done(promise.get_future().share()) {}
  folder_watch::Mark mark;
  std::promise<Value> promise;
  std::shared_future<Value> done;
  // The readers parked on it, called once it ended; guarded by its shard's lock, as `landed` is.
  std::vector<Then> parked;
  bool landed = false;
};

// What is kept of one file: every entry holds while `mark` vouches (taken before the oldest of
// them was made), the oldest entry first; the builds running now, by key.
struct File {
  folder_watch::Mark mark;
  std::vector<Entry> entries;
  std::size_t bytes = 0;  // of the entries
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
};

struct alignas(64) Table {
  std::mutex mutex;                               // held for one lookup or store
  std::unordered_map<std::string, File> by_path;  // guarded by mutex
};

constexpr std::size_t SHARDS = 16;

struct State {
  std::array<Table, SHARDS> tables;
  std::atomic<std::size_t> bytes{0};   // of every kept value: reserved before a value is stored
  std::atomic<std::size_t> victim{0};  // the shard that gives up a file next to make room
  std::atomic<std::uint64_t> read_throughs{0}, builds{0}, waits{0};
};

State& state() {
  static NoDestructor<State> s;  // request threads may still ask while the process exits
  return *s;
}

Table& table(const std::string& path) { return state().tables[std::hash<std::string>{}(path) % SHARDS]; }

void release(std::size_t n) { state().bytes.fetch_sub(n, std::memory_order_relaxed); }

bool holds(const folder_watch::Mark& mark, const std::string& path) { return folder_watch::unchanged_path(mark, path); }

// Drops the entries of `file`, keeping its builds; the caller holds its shard.
void drop_entries(File& file) {
  release(file.bytes);
  file.bytes = 0;
  file.entries.clear();
}

void drop_entry(File& file, std::size_t index) {
  const std::size_t n = file.entries[index].bytes;
  file.bytes -= n;
  release(n);
  file.entries.erase(file.entries.begin() + static_cast<std::ptrdiff_t>(index));
}

void drop_file(Table& t, std::unordered_map<std::string, File>::iterator it) {
  release(it->second.bytes);
  t.by_path.erase(it);
}

// Drops the entries of one file of some shard, one shard's lock at a time: false when none holds any.
bool drop_some_file() {
  for (std::size_t i = 0; i < SHARDS; ++i) {
    Table& t = state().tables[state().victim.fetch_add(1, std::memory_order_relaxed) % SHARDS];
    std::lock_guard lock(t.mutex);
    for (auto it = t.by_path.begin(); it != t.by_path.end(); ++it) {
      if (it->second.bytes > 0) {
        drop_entries(it->second);
        return true;
      }
    }
  }
  return false;
}

// Reserves `n` bytes of the bound for a value about to be kept, dropping other files' values to
// make room; false when the value can never fit. Called with no shard locked.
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

// What a lookup saw of one key, copied under the shard's lock.
struct Seen {
  folder_watch::Mark mark;
  Value value;
  std::shared_ptr<Flight> flight;
};

Seen seen(Table& t, const std::string& path, std::string_view key, bool given) {
  std::lock_guard lock(t.mutex);
  const auto it = t.by_path.find(path);
  if (it == t.by_path.end()) return {};
  Seen s{it->second.mark, nullptr, nullptr};
  for (Entry& entry : it->second.entries) {
    if (entry.key == key) {
      s.value = entry.value;
      entry.given = entry.given || given;  // whether it holds is told by the caller
    }
  }
  if (const auto f = it->second.flights.find(std::string(key)); f != it->second.flights.end()) s.flight = f->second;
  return s;
}

// Drops the entries of `path` when they are still those kept under `mark`.
void drop_if_kept_under(Table& t, const std::string& path, const folder_watch::Mark& mark) {
  std::lock_guard lock(t.mutex);
  const auto it = t.by_path.find(path);
  if (it == t.by_path.end() || it->second.mark.watch != mark.watch || it->second.mark.seq != mark.seq) return;
  if (it->second.flights.empty()) {
    drop_file(t, it);
  } else {
    drop_entries(it->second);
  }
}

// Keeps `built` for `key` of `path`, made after `mark` was taken, when the bounds allow.
void store(const std::string& path, std::string key, const folder_watch::Mark& mark, const Built& built, Remake remake,
           bool given) {
  if (!holds(mark, path) || !reserve(built.bytes)) return;  // changed while it was made, or too large
  Table& t = table(path);
  folder_watch::Mark file_mark;
  {
    std::lock_guard lock(t.mutex);
    if (const auto it = t.by_path.find(path); it != t.by_path.end()) file_mark = it->second.mark;
  }
  // The entries kept under an older mark stay while it still vouches (then so does `mark`).
  const bool older_holds = file_mark && file_mark.watch == mark.watch && file_mark.seq <= mark.seq &&
                           holds(file_mark, path);
  std::lock_guard lock(t.mutex);
  auto it = t.by_path.find(path);
  // A file with nothing kept yet (its entry may hold the builds running now) counts itself.
  const std::size_t others = t.by_path.size() - (it == t.by_path.end() ? 0 : 1);
  if ((it == t.by_path.end() || it->second.entries.empty()) &&
      others >= (configs::KEPT_REPLY_FILES() + SHARDS - 1) / SHARDS) {
    release(built.bytes);
    return;
  }
  if (it == t.by_path.end()) it = t.by_path.emplace(path, File{}).first;
  File& file = it->second;
  const bool same = file.mark.watch == file_mark.watch && file.mark.seq == file_mark.seq;
  if (!same && file.mark.watch == mark.watch && file.mark.seq > mark.seq) {
    release(built.bytes);  // entries of a later mark came meanwhile: this one is left out
    return;
  }
  if (!same || !older_holds) {
    drop_entries(file);
    file.mark = mark;
  }
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    if (file.entries[i].key == key) {
      drop_entry(file, i);
      break;
    }
  }
  if (file.entries.size() >= MOST_KEPT_PER_FILE) drop_entry(file, 0);
  file.entries.push_back({std::move(key), built.value, built.bytes, std::move(remake), given});
  file.bytes += built.bytes;
}

// Ends the build `flight` of `key` (its promise already set): no later reader waits for it, and the
// readers parked on it are given its outcome, outside the lock.
void land(const std::string& path, const std::string& key, const std::shared_ptr<Flight>& flight) {
  Table& t = table(path);
  std::vector<Then> parked;
  {
    std::lock_guard lock(t.mutex);
    flight->landed = true;
    parked.swap(flight->parked);
    const auto it = t.by_path.find(path);
    if (it != t.by_path.end()) {
      const auto f = it->second.flights.find(key);
      if (f != it->second.flights.end() && f->second == flight) it->second.flights.erase(f);
      if (it->second.flights.empty() && it->second.entries.empty()) t.by_path.erase(it);
    }
  }
  for (const Then& then : parked) then(flight->done);
}

// Parks a reader on the build `flight` of `path`: what `park` returns is called at the build's end,
// or here when it has ended already.
void park_on(const std::string& path, const std::shared_ptr<Flight>& flight, const Park& park) {
  Then then = park();
  {
    std::lock_guard lock(table(path).mutex);
    if (!flight->landed) return flight->parked.push_back(std::move(then));
  }
  then(flight->done);
}

Built counted(const Build& build) {
  state().builds.fetch_add(1, std::memory_order_relaxed);
  return build();
}

// The value that a build for the file's current state makes: the one running now for `key`,
// waited for, or `build` run here; kept when `keep` and the watch vouches and the bounds allow, and
// what `derive` makes of it kept so for `derived_key`.
// With `park`, a reader that would wait parks on the build instead and is given null.
Value built(const std::string& path, std::string_view key, const Build& build, Remake remake, bool for_reader,
            bool keep, const Park& park, const std::string& derived_key = {}, const Derive& derive = {}) {
  Table& t = table(path);
  // Taken before the file is read: a change after it voids the value.
  folder_watch::Mark mark = folder_watch::track_path(path);
  if (!mark || !file_state::journal_file_state(AT_FDCWD, path, path)) {
    state().read_throughs.fetch_add(1, std::memory_order_relaxed);
    return counted(build).value;
  }
  const std::string name(key);
  auto mine = std::make_shared<Flight>(mark);
  std::shared_ptr<Flight> stale;  // a build of an earlier state, which this one replaces
  while (true) {
    std::shared_ptr<Flight> other;
    {
      std::lock_guard lock(t.mutex);
      auto& slot = t.by_path[path].flights[name];
      if (!slot || slot == stale) {
        slot = mine;
      } else {
        other = slot;
      }
    }
    if (!other) break;
    if (holds(other->mark, path)) {
      state().waits.fetch_add(1, std::memory_order_relaxed);
      if (park) {
        park_on(path, other, park);
        return nullptr;
      }
      return other->done.get();  // its value, or its error
    }
    stale = std::move(other);
  }
  // A build of this state that ended between the caller's look at the kept values and the slot
  // above kept its value before it ended: that value, not a second build.
  if (keep) {
    Seen s = seen(t, path, name, for_reader);
    if (s.value && holds(s.mark, path)) {
      mine->promise.set_value(s.value);
      land(path, name, mine);
      return s.value;
    }
  }
  Built made;
  try {
    made = counted(build);
  } catch (...) {
    mine->promise.set_exception(std::current_exception());
    land(path, name, mine);
    throw;
  }
  mine->promise.set_value(made.value);
  if (keep) store(path, name, mark, made, std::move(remake), for_reader);
  if (derive) store(path, derived_key, mark, derive(made.value), {}, for_reader);
  land(path, name, mine);
  return made.value;
}

}  // namespace

Value find(const std::string& path, std::string_view key, bool given) {
  Table& t = table(path);
  Seen s = seen(t, path, key, given);
  if (!s.value) return nullptr;
  if (holds(s.mark, path)) return s.value;
  drop_if_kept_under(t, path, s.mark);
  return nullptr;
}

Value get(const std::string& path, std::string_view key, const Build& build, Remake remake, bool for_reader,
          const Park& park) {
  TREL_NOT_ON_LOOP("kept_files::get");
  Table& t = table(path);
  Seen s = seen(t, path, key, for_reader);
  if (s.value && holds(s.mark, path)) return s.value;
  return built(path, key, build, std::move(remake), for_reader, true, park);
}

Value shared(const std::string& path, std::string_view key, const Build& build, const std::string& derived_key,
             const Derive& derive, const Park& park) {
  TREL_NOT_ON_LOOP("kept_files::shared");
  return built(path, key, build, {}, true, false, park, derived_key, derive);
}

std::vector<Remake> remakes_after_change(const std::string& path) {
  Table& t = table(path);
  folder_watch::Mark mark;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.by_path.find(path);
    if (it == t.by_path.end() || it->second.entries.empty()) return {};
    mark = it->second.mark;
  }
  if (holds(mark, path)) return {};
  std::vector<Remake> remakes;
  std::lock_guard lock(t.mutex);
  const auto it = t.by_path.find(path);
  if (it == t.by_path.end() || it->second.mark.watch != mark.watch || it->second.mark.seq != mark.seq) return {};
  for (Entry& entry : it->second.entries) {
    if (entry.given && entry.remake) remakes.push_back(std::move(entry.remake));
  }
  drop_entries(it->second);
  return remakes;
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
    for (const auto& [path, file] : t.by_path) n += file.entries.empty() ? 0 : 1;
  }
  return n;
}

std::size_t bytes() { return state().bytes.load(std::memory_order_relaxed); }

std::uint64_t read_throughs() { return state().read_throughs.load(std::memory_order_relaxed); }

std::uint64_t builds() { return state().builds.load(std::memory_order_relaxed); }

std::uint64_t waits() { return state().waits.load(std::memory_order_relaxed); }

}  // namespace trel::models::kept_files
