// The record layer over SQLiteCpp: per-thread units of work on kept connections, equality queries,
// immediate writes.
#include "db.h"

#include <sqlite3.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/loop_mark.h"
#include "common/text_form.h"
#include "configs.h"
#include "sqlite_config.h"

namespace trel::db {
namespace {

thread_local std::unique_ptr<Session> t_bound;

// Table and column names reach the SQL text; they must be plain identifiers.
const std::string& checked_identifier(const std::string& name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) throw StorageError("not a table or column name: \"" + name + "\"");
  return name;
}

std::string sql_name(std::string_view name) {
  std::string n(name);
  return "\"" + checked_identifier(n) + "\"";
}

void bind_value(SQLite::Statement& st, int index, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: st.bind(index); break;
    case Value::value_t::boolean: st.bind(index, v.get<bool>() ? 1 : 0); break;
    case Value::value_t::number_integer: st.bind(index, static_cast<std::int64_t>(v.get<std::int64_t>())); break;
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw StorageError("integer too large for the database: " + std::to_string(u));
      }
      st.bind(index, static_cast<std::int64_t>(u));
      break;
    }
    case Value::value_t::number_float: st.bind(index, v.get<double>()); break;
    case Value::value_t::string: st.bind(index, v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      st.bind(index, b.data(), static_cast<int>(b.size()));
      break;
    }
    default:  // arrays and objects
      st.bind(index, text::json_dumps(v));
      break;
  }
}

Value column_value(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(c.getInt64()));
    case SQLITE_FLOAT: return Value(c.getDouble());
    case SQLITE_TEXT: return Value(c.getString());
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
      return Value::binary(std::vector<std::uint8_t>(p, p + c.getBytes()));
    }
    default: return Value(nullptr);
  }
}

std::string where_clause(const Filters& filters) {
  std::string sql;
  for (const auto& [column, value] : filters) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += sql_name(column) + (value.is_null() ? " IS NULL" : " = ?");
  }
  return sql;
}

void bind_filters(SQLite::Statement& st, const Filters& filters, int first_index = 1) {
  int i = first_index;
  for (const auto& [column, value] : filters) {
    if (!value.is_null()) bind_value(st, i++, value);
  }
}

// The text of an SQLite error for the caller: the error alone, since callers pass it on to clients
// and into the notification history, which must not learn the server's file paths. The log gets
// the file beside it.
std::string sqlite_error_text(const SQLite::Exception& e, const std::string& path) {
  TREL_LOG_WARN(log::get("db"), "{} ({})", e.what(), path);
  return e.what();
}

[[noreturn]] void rethrow_sqlite(const SQLite::Exception& e, const std::string& path) {
  throw DatabaseError(sqlite_error_text(e, path));
}

// One use of a kept statement: reset, with its bindings cleared, when the use ends however it
// ends, so that a kept statement never holds a read transaction open.
class StatementUse {
 public:
  explicit StatementUse(SQLite::Statement& st) : st_(st) {}
  ~StatementUse() {
    st_.tryReset();
    try {
      st_.clearBindings();
    } catch (const SQLite::Exception&) {
      // Nothing to clear then; the next use binds every parameter anyway.
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  SQLite::Statement& operator*() const { return st_; }
  SQLite::Statement* operator->() const { return &st_; }

 private:
  SQLite::Statement& st_;
};

std::atomic<std::uint64_t> g_opened{0};
std::atomic<std::uint64_t> g_reused{0};

}  // namespace

// An open SQLite connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  Connection(std::string path, std::unique_ptr<SQLite::Database> db, FileIdentity file, bool read_only, bool keepable)
      : path(std::move(path)), file(file), read_only(read_only), keepable(keepable), db_(std::move(db)) {}

  // The kept statement of `sql`, prepared at its first use. Statements are used one at a time.
  SQLite::Statement& statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return *it->second;
    if (statements_.size() >= configs::DB_STATEMENTS_PER_CONNECTION()) statements_.clear();
    auto st = std::make_unique<SQLite::Statement>(*db_, sql);
    return *statements_.emplace(sql, std::move(st)).first->second;
  }
  SQLite::Database& db() { return *db_; }
  sqlite3* handle() { return db_->getHandle(); }
  // No transaction open and no statement running: the connection may serve another unit of work.
  bool idle() {
    if (sqlite3_get_autocommit(handle()) == 0) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(handle(), nullptr); st != nullptr; st = sqlite3_next_stmt(handle(), st)) {
      if (sqlite3_stmt_busy(st) != 0) return false;
    }
    return true;
  }

  const std::string path;
  // The file it has open: device and inode; size and times as last checked.
  FileIdentity file;
  const bool read_only;
  // The file opened is known to be `file` (the path named it before and after the open).
  const bool keepable;

 private:
  std::unique_ptr<SQLite::Database> db_;
  // Destroyed (finalised) before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

namespace {

// Opens the existing file at `path`. Throws NotFound when there is none, DatabaseError when SQLite
// cannot open it.
std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only) {
  sqlite_config::configure();
  std::error_code ec;
  auto before = file_identity(path);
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
  auto after = file_identity(path);
  const bool sure = after && after->same_file(*before);
  return std::make_unique<Connection>(path, std::move(db), sure ? *after : *before, read_only, sure);
}

// Idle read-only connections by file path.
class Pool {
 public:
  // A kept connection of the file at `path` whose status is exactly the one recorded when it was
  // given back; nullptr when there is none. Kept connections of `path` that fail the check are
  // closed.
  std::unique_ptr<Connection> take(const std::string& path) {
    const auto now = file_identity(path);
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
        if (now && c->file == *now) {
          found = std::move(c);
        } else {
          stale.push_back(std::move(c));
        }
      }
      if (list.empty()) idle_.erase(it);
    }
    stale.clear();  // closed outside the lock
    if (!found) return nullptr;
    g_reused.fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  // Keeps `c` for reuse when it may serve another unit of work, its file's status now can be
  // trusted and the bounds allow; else closes it.
  void give_back(std::unique_ptr<Connection> c) {
    if (!c->read_only || !c->keepable || !c->idle()) return;
    const std::size_t per_file = configs::DB_POOL_CONNECTIONS_PER_FILE();
    const std::size_t total = configs::DB_POOL_CONNECTIONS();
    const double idle_limit = configs::DB_POOL_IDLE_SECONDS();
    if (per_file == 0 || total == 0 || idle_limit <= 0) return;
    const auto status = settled_identity(c->path);
    if (!status || !status->same_file(c->file)) return;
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

  // The status of the file at `path` now, when it can be trusted to change at any later change of
  // the file: its status-change time lies more than two ticks of the file-time clock before a
  // clock reading taken before the status. File times come from the kernel's coarse clock, so a
  // change within the same tick could otherwise leave the status as it was. A file system that
  // keeps whole seconds only shows it in its times, and gets a margin of two seconds.
  static std::optional<FileIdentity> settled_identity(const std::string& path) {
    struct ::timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto status = file_identity(path);
    if (!status) return std::nullopt;
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const std::int64_t margin = status->ctime_ns % 1000000000 == 0 ? 2000000000 : 2 * file_clock_tick_ns();
    if (status->ctime_ns + margin >= now_ns) return std::nullopt;
    return status;
  }

  static std::int64_t file_clock_tick_ns() {
    static const std::int64_t tick = [] {
      struct ::timespec res {};
      if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::int64_t{10000000};
      return std::max<std::int64_t>(1000000, static_cast<std::int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec);
    }();
    return tick;
  }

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
      const auto now = file_identity(path);  // looked at outside the lock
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

std::string network_path(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw NotFound("no network configuration named \"" + name + "\"");
  }
  return configs::TREL_NETWORK_DIR() + "/" + name + configs::TREL_NETWORK_EXT();
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

Session::Session(std::string path, Reuse reuse) : path_(std::move(path)) {
  TREL_NOT_ON_LOOP("db::Session");
  if (reuse == Reuse::POOLED) connection_ = pool().take(path_);
  if (!connection_) connection_ = open_connection(path_, reuse == Reuse::POOLED);
  opened_ = connection_->file;
}

bool Session::file_moved() const {
  auto now = file_identity(path_);
  return !now || !now->same_file(opened_);
}

Session::~Session() {
  end_read();
  try {
    rollback();
  } catch (const std::exception& e) {
    TREL_LOG_WARN(log::get("db"), "rollback of {} failed: {}", path_, e.what());
  }
  pool().give_back(std::move(connection_));
}

bool Session::begin_read() {
  if (!connection_->read_only || read_open_) return false;
  try {
    StatementUse st(connection_->statement("BEGIN"));
    st->exec();
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
  read_open_ = true;
  return true;
}

void Session::end_read() {
  if (!read_open_) return;
  read_open_ = false;
  if (sqlite3_get_autocommit(connection_->handle()) != 0) return;  // SQLite already ended it
  try {
    StatementUse st(connection_->statement("COMMIT"));
    st->exec();
  } catch (const SQLite::Exception& e) {
    // Left open, the connection is not idle and is closed when it is released.
    TREL_LOG_WARN(log::get("db"), "ending the read transaction of {} failed: {}", path_, e.what());
  }
}

void Session::use_writer() {
  if (!connection_->read_only) return;
  // The read transaction's shared lock would keep this session's own commit waiting.
  end_read();
  std::unique_ptr<Connection> writer;
  try {
    writer = open_connection(path_, false);
  } catch (const NotFound&) {
    throw DatabaseError("the database file was removed");
  }
  // The writes go to the file that this session has read, or nowhere.
  if (!writer->file.same_file(opened_)) throw DatabaseError("the database file was replaced");
  pool().give_back(std::exchange(connection_, std::move(writer)));
}

template <class F>
auto Session::reading(F&& f) {
  TREL_NOT_ON_LOOP("db::Session::reading");
  try {
    return f(*connection_);
  } catch (const SQLite::Exception& e) {
    if (!connection_->read_only || (e.getErrorCode() & 0xff) != SQLITE_READONLY) rethrow_sqlite(e, path_);
  }
  use_writer();
  try {
    return f(*connection_);
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

std::vector<Row> Session::select(std::string_view table, const Filters& filters, std::size_t limit) {
  std::string sql = "SELECT * FROM " + sql_name(table) + where_clause(filters) + " ORDER BY rowid";
  if (limit != 0) sql += " LIMIT " + std::to_string(limit);
  return reading([&](Connection& c) {
    std::vector<Row> rows;
    StatementUse st(c.statement(sql));
    bind_filters(*st, filters);
    const int n = st->getColumnCount();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names.emplace_back(st->getColumnName(i));
    while (st->executeStep()) {
      // The columns of one table row have distinct names: appended without looking each one up.
      Row row = Row::object();
      auto& members = row.get_ref<Row::object_t&>();
      members.reserve(names.size());
      for (int i = 0; i < n; ++i)
        members.emplace_back(names[static_cast<std::size_t>(i)], column_value(st->getColumn(i)));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

bool Session::exists(std::string_view table, const Filters& filters) {
  const std::string sql = "SELECT 1 FROM " + sql_name(table) + where_clause(filters) + " LIMIT 1";
  return reading([&](Connection& c) {
    StatementUse st(c.statement(sql));
    bind_filters(*st, filters);
    return st->executeStep();
  });
}

std::int64_t Session::insert(std::string_view table, const Row& values) {
  std::string columns;
  std::string marks;
  std::vector<const Value*> bound;
  for (const auto& [column, value] : values.items()) {
    if (column == "id" && value.is_null()) continue;
    columns += (columns.empty() ? "" : ", ") + sql_name(column);
    marks += marks.empty() ? "?" : ", ?";
    bound.push_back(&value);
  }
  std::string sql = "INSERT INTO " + sql_name(table) +
                    (columns.empty() ? " DEFAULT VALUES" : " (" + columns + ") VALUES (" + marks + ")");
  begin_write();
  try {
    StatementUse st(connection_->statement(sql));
    for (std::size_t i = 0; i < bound.size(); ++i) bind_value(*st, static_cast<int>(i + 1), *bound[i]);
    st->exec();
    return connection_->db().getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(connection_->handle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

std::int64_t Session::update(std::string_view table, std::int64_t id, const Row& values) {
  std::string sets;
  std::vector<const Value*> bound;
  for (const auto& [column, value] : values.items()) {
    sets += (sets.empty() ? "" : ", ") + sql_name(column) + " = ?";
    bound.push_back(&value);
  }
  if (sets.empty()) return exists(table, {{"id", id}}) ? 1 : 0;
  const std::string sql = "UPDATE " + sql_name(table) + " SET " + sets + " WHERE rowid = ?";
  begin_write();
  try {
    StatementUse st(connection_->statement(sql));
    int i = 1;
    for (const Value* v : bound) bind_value(*st, i++, *v);
    st->bind(i, static_cast<std::int64_t>(id));
    return st->exec();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(connection_->handle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

void Session::erase(std::string_view table, std::int64_t id) {
  const std::string sql = "DELETE FROM " + sql_name(table) + " WHERE rowid = ?";
  begin_write();
  try {
    StatementUse st(connection_->statement(sql));
    st->bind(1, static_cast<std::int64_t>(id));
    st->exec();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(connection_->handle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

std::int64_t Session::next_id(std::string_view table) {
  const std::string sql = "SELECT COALESCE(MAX(rowid), 0) + 1 FROM " + sql_name(table);
  return reading([&](Connection& c) {
    StatementUse st(c.statement(sql));
    st->executeStep();
    return static_cast<std::int64_t>(st->getColumn(0).getInt64());
  });
}

void Session::begin_write() {
  TREL_NOT_ON_LOOP("db::Session::begin_write");
  if (in_transaction_) return;
  use_writer();
  try {
    // SQLite begins a write transaction on a connection that cannot write (a read-only file or
    // file system) and fails only at the first changed row; the first write fails here instead.
    if (sqlite3_db_readonly(connection_->handle(), "main") == 1) {
      throw SQLite::Exception(sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY);
    }
    connection_->db().exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

void Session::commit() {
  if (!in_transaction_) return;
  try {
    connection_->db().exec("COMMIT");
    in_transaction_ = false;
  } catch (const SQLite::Exception& e) {
    std::string what = sqlite_error_text(e, path_);
    try {
      rollback();
    } catch (const std::exception& r) {
      what += "; rollback failed: " + std::string(r.what());
    }
    throw DatabaseError(what);
  }
}

void Session::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (sqlite3_get_autocommit(connection_->handle()) != 0) return;  // SQLite already rolled it back
  try {
    connection_->db().exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

namespace {

void bind_thread(const std::string& path, Reuse reuse) {
  // The earlier binding goes first: when the new file cannot be opened the thread is left with no
  // binding rather than with one to another network.
  t_bound.reset();
  t_bound = std::make_unique<Session>(path, reuse);
}

}  // namespace

void create_session(const std::string& name) { bind_thread(network_path(name), Reuse::POOLED); }

void create_session_for_file(const std::string& path) { bind_thread(path, Reuse::FRESH); }

void begin_write() { session().begin_write(); }

void commit() { session().commit(); }

void close() { t_bound.reset(); }

bool has_session() { return t_bound != nullptr; }

PoolStats pool_stats() {
  PoolStats stats;
  stats.opened = g_opened.load(std::memory_order_relaxed);
  stats.reused = g_reused.load(std::memory_order_relaxed);
  stats.idle = pool().idle_count();
  return stats;
}

void drop_idle_connections() { pool().clear(); }

void drop_connections(const std::string& path) { pool().clear(path); }

Session& session() {
  if (!t_bound) throw StorageError("no database session is bound to this thread");
  return *t_bound;
}

ScopedSession::ScopedSession(const std::string& name) : ScopedSession(FilePath{network_path(name), Reuse::POOLED}) {}

ScopedSession ScopedSession::for_file(const std::string& path) { return ScopedSession(FilePath{path, Reuse::FRESH}); }

ScopedSession::ScopedSession(FilePath file) : previous_(std::move(t_bound)) {
  // The nested unit of work may write the file that the suspended one reads: no read transaction
  // of this thread may keep that write waiting.
  if (previous_) previous_->end_read();
  try {
    t_bound = std::make_unique<Session>(file.path, file.reuse);
  } catch (...) {
    t_bound = std::move(previous_);
    throw;
  }
}

ScopedSession::ScopedSession(ScopedSession&& other) noexcept
    : previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

ScopedSession::~ScopedSession() {
  if (!active_) return;
  t_bound.reset();
  t_bound = std::move(previous_);
}

ReadTransaction::ReadTransaction() {
  if (t_bound && t_bound->begin_read()) session_ = t_bound.get();
}

ReadTransaction::~ReadTransaction() {
  // Only the session that it began on: a rebinding meanwhile ended that one already.
  if (session_ != nullptr && t_bound.get() == session_) session_->end_read();
}

Query::Query(std::string table) : table_(std::move(table)) {}

Query& Query::filter_by(std::string column, Value value) {
  filters_.emplace_back(std::move(column), std::move(value));
  return *this;
}

std::optional<Row> Query::first() const {
  auto rows = session().select(table_, filters_, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Row> Query::all() const { return session().select(table_, filters_); }

bool Query::exists() const { return session().exists(table_, filters_); }

void copy_database(const std::string& source, const std::string& destination) {
  SQLite::Database from(source, SQLite::OPEN_READONLY);
  from.setBusyTimeout(configs::DB_BUSY_TIMEOUT_MS());
  SQLite::Database to(destination, SQLite::OPEN_READWRITE);
  SQLite::Backup backup(to, from);
  backup.executeStep(-1);
}

}  // namespace trel::db
