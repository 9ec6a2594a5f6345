// The record layer over SQLiteCpp: per-thread units of work, equality queries, immediate writes.
#include "db.h"

#include <sqlite3.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "common/log.h"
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
    case Value::value_t::null:
      st.bind(index);
      break;
    case Value::value_t::boolean:
      st.bind(index, v.get<bool>() ? 1 : 0);
      break;
    case Value::value_t::number_integer:
      st.bind(index, static_cast<std::int64_t>(v.get<std::int64_t>()));
      break;
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw StorageError("integer too large for the database: " + std::to_string(u));
      }
      st.bind(index, static_cast<std::int64_t>(u));
      break;
    }
    case Value::value_t::number_float:
      st.bind(index, v.get<double>());
      break;
    case Value::value_t::string:
      st.bind(index, v.get_ref<const std::string&>());
      break;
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
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(c.getInt64()));
    case SQLITE_FLOAT:
      return Value(c.getDouble());
    case SQLITE_TEXT:
      return Value(c.getString());
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
      return Value::binary(std::vector<std::uint8_t>(p, p + c.getBytes()));
    }
    default:
      return Value(nullptr);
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
  return id;
}

Session::Session(std::string path) : path_(std::move(path)) {
  sqlite_config::configure();
  std::error_code ec;
  auto before = file_identity(path_);
  if (!before) throw NotFound("no database file at " + path_);
  try {
    db_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE, configs::DB_BUSY_TIMEOUT_MS());
  } catch (const SQLite::Exception& e) {
    // Removed or moved between the look and the open: there is no such file (any more).
    if (!std::filesystem::is_regular_file(path_, ec)) throw NotFound("no database file at " + path_);
    rethrow_sqlite(e, path_);
  }
  // The file looked at before the open is the one opened unless the path changed meanwhile; a
  // path that names another file after the open leaves the session marked as moved at once.
  auto after = file_identity(path_);
  opened_ = after && after->same_file(*before) ? *after : *before;
}

bool Session::file_moved() const {
  auto now = file_identity(path_);
  return !now || !now->same_file(opened_);
}

Session::~Session() {
  try {
    rollback();
  } catch (const std::exception& e) {
    TREL_LOG_WARN(log::get("db"), "rollback of {} failed: {}", path_, e.what());
  }
}

std::vector<Row> Session::select(std::string_view table, const Filters& filters, std::size_t limit) {
  std::vector<Row> rows;
  std::string sql = "SELECT * FROM " + sql_name(table) + where_clause(filters) + " ORDER BY rowid";
  if (limit != 0) sql += " LIMIT " + std::to_string(limit);
  try {
    SQLite::Statement st(*db_, sql);
    bind_filters(st, filters);
    const int n = st.getColumnCount();
    while (st.executeStep()) {
      Row row = Row::object();
      for (int i = 0; i < n; ++i) row[st.getColumnName(i)] = column_value(st.getColumn(i));
      rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
  return rows;
}

bool Session::exists(std::string_view table, const Filters& filters) {
  try {
    SQLite::Statement st(*db_, "SELECT 1 FROM " + sql_name(table) + where_clause(filters) + " LIMIT 1");
    bind_filters(st, filters);
    return st.executeStep();
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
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
    SQLite::Statement st(*db_, sql);
    for (std::size_t i = 0; i < bound.size(); ++i) bind_value(st, static_cast<int>(i + 1), *bound[i]);
    st.exec();
    return db_->getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(db_->getHandle()) == 0;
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
  begin_write();
  try {
    SQLite::Statement st(*db_, "UPDATE " + sql_name(table) + " SET " + sets + " WHERE rowid = ?");
    int i = 1;
    for (const Value* v : bound) bind_value(st, i++, *v);
    st.bind(i, static_cast<std::int64_t>(id));
    return st.exec();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(db_->getHandle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

void Session::erase(std::string_view table, std::int64_t id) {
  begin_write();
  try {
    SQLite::Statement st(*db_, "DELETE FROM " + sql_name(table) + " WHERE rowid = ?");
    st.bind(1, static_cast<std::int64_t>(id));
    st.exec();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(db_->getHandle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

std::int64_t Session::next_id(std::string_view table) {
  try {
    SQLite::Statement st(*db_, "SELECT COALESCE(MAX(rowid), 0) + 1 FROM " + sql_name(table));
    st.executeStep();
    return st.getColumn(0).getInt64();
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

void Session::begin_write() {
  if (in_transaction_) return;
  try {
    // SQLite begins a write transaction on a connection that cannot write (a read-only file or
    // file system) and fails only at the first changed row; the first write fails here instead.
    if (sqlite3_db_readonly(db_->getHandle(), "main") == 1) {
      throw SQLite::Exception(sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY);
    }
    db_->exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

void Session::commit() {
  if (!in_transaction_) return;
  try {
    db_->exec("COMMIT");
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
  if (sqlite3_get_autocommit(db_->getHandle()) != 0) return;  // SQLite already rolled it back
  try {
    db_->exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

void create_session(const std::string& name) { create_session_for_file(network_path(name)); }

void create_session_for_file(const std::string& path) {
  // The earlier binding goes first: when the new file cannot be opened the thread is left with no
  // binding rather than with one to another network.
  t_bound.reset();
  t_bound = std::make_unique<Session>(path);
}

void begin_write() { session().begin_write(); }

void commit() { session().commit(); }

void close() { t_bound.reset(); }

bool has_session() { return t_bound != nullptr; }

Session& session() {
  if (!t_bound) throw StorageError("no database session is bound to this thread");
  return *t_bound;
}

ScopedSession::ScopedSession(const std::string& name) : ScopedSession(FilePath{network_path(name)}) {}

ScopedSession ScopedSession::for_file(const std::string& path) { return ScopedSession(FilePath{path}); }

ScopedSession::ScopedSession(FilePath file) : previous_(std::move(t_bound)) {
  try {
    t_bound = std::make_unique<Session>(file.path);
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
