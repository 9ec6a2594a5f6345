// The record layer's connections: opening one, and the pool of idle read-only connections by file
// path with its closer thread (see db.h and platform/internal/db_connection.h).
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/configs.h"
#include "platform/db.h"
#include "platform/internal/db_connection.h"
#include "platform/sqlite_config.h"

namespace trel::db {
namespace {

std::atomic<std::uint64_t> g_opened{0};
std::atomic<std::uint64_t> g_reused{0};

}  // namespace

// Opens the existing file at `path`. Throws NotFound when there is none, DatabaseError when SQLite
// cannot open it.
std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only) {
  sqlite_config::configure();
  std::error_code ec;
  models::folder_watch::Mark mark = models::folder_watch::track_path(path);  // before the open
  auto before = file_state::FileStatus::of_regular_file(path);
  if (!before) throw NotFound("no database file at " + path);
  std::unique_ptr<SQLite::Database> db;
  try {
    // A connection is used by one thread at a time (a session's, or the pool's under its mutex):
    // SQLite's own mutex of the connection, taken at every call, is left out.
    const int mode = (read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE) | SQLite::OPEN_NOMUTEX;
    db = std::make_unique<SQLite::Database>(path, mode, configs::DB_BUSY_TIMEOUT_MS());
  } catch (const SQLite::Exception& e) {
    // Removed or moved between the look and the open: there is no such file (any more).
    if (!std::filesystem::is_regular_file(path, ec)) throw NotFound("no database file at " + path);
    rethrow_sqlite(e, path);
  }
  g_opened.fetch_add(1, std::memory_order_relaxed);
  // The file looked at before the open is the one opened unless the path changed meanwhile; a
  // path that names another file after the open leaves the session marked as moved at once, and
  // such a connection, whose file is not known for sure, is never kept.
  auto after = file_state::FileStatus::of_regular_file(path);
  const bool sure = after && after->same_file(*before);
  auto connection = std::make_unique<Connection>(path, std::move(db), sure ? *after : *before, read_only, sure);
  connection->mark = std::move(mark);
  return connection;
}

bool Connection::schema_is(std::string& schema) {
  std::string now;
  SQLite::Statement& st = statement("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid");
  while (st.executeStep()) {
    for (int i = 0; i < 5; ++i) {
      const char* value = st.getColumn(i).getText();
      now.append(value).push_back('\0');
    }
    now.push_back('\n');
  }
  st.reset();
  if (schema.empty()) {
    schema = std::move(now);
    return !schema.empty();
  }
  return now == schema;
}

bool Connection::refresh() {
  if (!idle()) return false;
  sqlite3_db_release_memory(handle());
  try {
    return schema_is(schema);
  } catch (const SQLite::Exception&) {
    return false;
  }
}

namespace {

// Idle read-only connections by file path.
class Pool {
 public:
  // A kept connection of the file at `path`: as it was given back while the folder watch vouches
  // for the file since the connection last read it, else refreshed for the file as it is now (Connection::refresh);
  // nullptr when there is none. Kept connections of another file or none at `path`, and one that
  // cannot be refreshed, are closed.
  std::unique_ptr<Connection> take(const std::string& path) {
    const auto now = file_state::FileStatus::of_regular_file(path);
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(path);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto c = std::move(list.back().connection);
        list.pop_back();
        --count_;
        if (now && c->file.same_file(*now)) {
          found = std::move(c);
        } else {
          stale.push_back(std::move(c));
        }
      }
      if (list.empty()) idle_.erase(it);
    }
    stale.clear();  // closed outside the lock
    if (!found) return nullptr;
    // The same file, changed in place since or not vouched for by the folder watch: made to read
    // it as it is now, outside the lock, or closed.
    if (!models::folder_watch::unchanged_path(found->mark, path)) {
      found->mark = models::folder_watch::track_path(path);  // before the refresh reads the file
      if (!found->refresh()) return nullptr;
      found->file = *now;
    }
    g_reused.fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  // Keeps `c` for reuse when it may serve another unit of work, its file is still the one at its
  // path and the bounds allow, with the file's status now and whether that status can be trusted;
  // else closes it.
  void give_back(std::unique_ptr<Connection> c) {
    if (!c->read_only || !c->keepable || !c->idle()) return;
    const std::size_t per_file = configs::DB_POOL_CONNECTIONS_PER_FILE();
    const std::size_t total = configs::DB_POOL_CONNECTIONS();
    const double idle_limit = configs::DB_POOL_IDLE_SECONDS();
    if (per_file == 0 || total == 0 || idle_limit <= 0) return;
    const auto status = file_state::FileStatus::of_regular_file(c->path);
    if (!status || !status->same_file(c->file)) return;
    // The schema that a later refresh compares with, read once per connection.
    try {
      if (c->schema.empty() && !c->schema_is(c->schema)) return;
    } catch (const SQLite::Exception&) {
      return;
    }
    if (c->schema.empty()) return;
    c->file = *status;
    std::vector<std::unique_ptr<Connection>> closed;
    bool sweep = false;
    bool wake_closer = false;
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[c->path];
      const auto now = std::chrono::steady_clock::now();
      const auto expires = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(idle_limit));
      if (list.size() >= per_file) {
        closed.push_back(std::move(c));
      } else {
        list.push_back(Idle{std::move(c), ++sequence_, expires});
        ++count_;
        while (count_ > total) closed.push_back(take_oldest());
        // The closer sleeps until the earliest expiry it knows of; only an earlier one wakes it.
        wake_closer = expires < closer_wakes_at_;
        if (wake_closer) closer_wakes_at_ = expires;
      }
      if (now - last_sweep_ >= SWEEP_INTERVAL) {
        last_sweep_ = now;
        sweep = true;
      }
      if (!closer_started_) {
        closer_started_ = true;
        std::thread([this] { close_idle_forever(); }).detach();
      }
    }
    if (wake_closer) closer_wake_.notify_one();
    closed.clear();
    if (sweep) close_gone();
  }

  std::size_t idle_count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  void clear() {
    std::unordered_map<std::string, std::vector<Idle>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(idle_);
      count_ = 0;
    }
  }

  void clear(const std::string& path) {
    std::vector<Idle> closed;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(path);
      if (it == idle_.end()) return;
      closed.swap(it->second);
      count_ -= closed.size();
      idle_.erase(it);
    }
  }

 private:
  static constexpr std::chrono::seconds SWEEP_INTERVAL{1};

  struct Idle {
    std::unique_ptr<Connection> connection;
    std::uint64_t released = 0;                     // order of release, for closing the longest idle first
    std::chrono::steady_clock::time_point expires;  // when it has been idle DB_POOL_IDLE_SECONDS
  };

  // The pool's own thread: closes each kept connection once it has been idle DB_POOL_IDLE_SECONDS
  // (as read when it was given back), so that an idle connection holds its file open no longer.
  // It reads no setting itself and sleeps until the earliest expiry.
  [[noreturn]] void close_idle_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      closer_wake_.wait_until(lock, closer_wakes_at_);
      const auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      std::vector<std::unique_ptr<Connection>> closed;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        for (auto i = list.begin(); i != list.end();) {
          if (i->expires <= now) {
            closed.push_back(std::move(i->connection));
            i = list.erase(i);
            --count_;
          } else {
            next = std::min(next, i->expires);
            ++i;
          }
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      closer_wakes_at_ = next;
      lock.unlock();
      closed.clear();  // closed outside the lock
      lock.lock();
    }
  }

  // The connection idle longest, taken out. Called with the mutex held and count_ > 0.
  std::unique_ptr<Connection> take_oldest() {
    auto oldest_list = idle_.end();
    std::size_t oldest_index = 0;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        if (oldest_list == idle_.end() || it->second[i].released < oldest_list->second[oldest_index].released) {
          oldest_list = it;
          oldest_index = i;
        }
      }
    }
    auto& list = oldest_list->second;
    auto c = std::move(list[oldest_index].connection);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(oldest_index));
    if (list.empty()) idle_.erase(oldest_list);
    --count_;
    return c;
  }

  // Closes the idle connections whose path names another file or none: a network deleted or
  // renamed away no longer holds its file open through the pool.
  void close_gone() {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [path, list] : idle_) paths.push_back(path);
    }
    std::vector<std::unique_ptr<Connection>> closed;
    for (const auto& path : paths) {
      const auto now = file_state::FileStatus::of_regular_file(path);  // looked at outside the lock
      std::lock_guard lock(mutex_);
      auto it = idle_.find(path);
      if (it == idle_.end()) continue;
      auto& list = it->second;
      for (auto i = list.begin(); i != list.end();) {
        if (now && i->connection->file.same_file(*now)) {
          ++i;
        } else {
          closed.push_back(std::move(i->connection));
          i = list.erase(i);
          --count_;
        }
      }
      if (list.empty()) idle_.erase(it);
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;  // guarded by mutex_
  std::size_t count_ = 0;                                    // guarded by mutex_
  std::uint64_t sequence_ = 0;                               // guarded by mutex_
  std::chrono::steady_clock::time_point last_sweep_{};       // guarded by mutex_
  bool closer_started_ = false;                              // guarded by mutex_
  // When the closer thread wakes next (the earliest expiry it knew of); guarded by mutex_.
  std::chrono::steady_clock::time_point closer_wakes_at_ = std::chrono::steady_clock::time_point::max();
  std::condition_variable closer_wake_;
};

Pool& pool() {
  static Pool* p = new Pool();  // outlives every thread that may still release a connection at exit
  return *p;
}

}  // namespace

std::unique_ptr<Connection> take_kept_connection(const std::string& path) { return pool().take(path); }

void keep_connection(std::unique_ptr<Connection> c) { pool().give_back(std::move(c)); }

PoolStats pool_stats() {
  PoolStats stats;
  stats.opened = g_opened.load(std::memory_order_relaxed);
  stats.reused = g_reused.load(std::memory_order_relaxed);
  stats.idle = pool().idle_count();
  return stats;
}

void drop_idle_connections() { pool().clear(); }

void drop_connections(const std::string& path) { pool().clear(path); }

}  // namespace trel::db
