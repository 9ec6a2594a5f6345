// The record layer over SQLiteCpp: per-thread units of work on kept connections, equality queries,
// immediate writes.
#include "platform/db.h"

#include <sqlite3.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>

#include <limits>

#include "common/log.h"
#include "common/loop_mark.h"
#include "common/text_form.h"
#include "platform/configs.h"
#include "platform/internal/db_connection.h"

namespace trel::db {
namespace {

// At most one Session is bound to a thread, and the free functions and Query act on it without a
// lock. Replacing or resetting it runs ~Session, which drops whatever was not committed.
thread_local std::unique_ptr<Session> t_bound;

// Table and column names reach the SQL text; they must be plain identifiers.
const std::string& checked_identifier(const std::string& name) {
  // A name cannot be a bound parameter, so it is checked character by character: "zone_2" passes,
  // while "2zones", "a-b" and the empty name throw.
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) throw StorageError("not a table or column name: \"" + name + "\"");
  return name;
}

// The quotes let an SQL keyword such as "order" serve as a name. No escaping is needed, as the
// check refuses a quote inside the name.
std::string sql_name(std::string_view name) {
  std::string n(name);
  return "\"" + checked_identifier(n) + "\"";
}

// `index` counts from 1, as SQLite's parameters do. Not every type comes back as it went in: a
// boolean is stored as 1 or 0 and read as an integer, and an array or object is stored as JSON
// text and read as a string.
void bind_value(SQLite::Statement& st, int index, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: st.bind(index); break;
    case Value::value_t::boolean: st.bind(index, v.get<bool>() ? 1 : 0); break;
    case Value::value_t::number_integer: st.bind(index, static_cast<std::int64_t>(v.get<std::int64_t>())); break;
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 still fits, and one more throws
      // here instead of turning negative in the cast.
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
  // The type is that of the value stored in this row, not the column's declared one, so one column
  // can give different types in different rows.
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

// A null filter becomes IS NULL because "= NULL" matches no row in SQL. Filters a=3 and b=null
// give ` WHERE "a" = ? AND "b" IS NULL`; no filters give an empty string, which selects the whole
// table.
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
    // The index advances only for a value that has a "?" in where_clause: with a=null and b=5, the
    // 5 is bound at `first_index`. Both functions must walk the filters in the same order and skip
    // the same ones.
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

}  // namespace

// Being [[noreturn]], it can end a catch block of a function that returns a value. Call it from
// the handler, while the exception is alive.
[[noreturn]] void rethrow_sqlite(const SQLite::Exception& e, const std::string& path) {
  throw DatabaseError(sqlite_error_text(e, path));
}

namespace {

// One use of a kept statement: reset, with its bindings cleared, when the use ends however it
// ends, so that a kept statement never holds a read transaction open.
class StatementUse {
 public:
  explicit StatementUse(SQLite::Statement& st) : st_(st) {}
  ~StatementUse() {
    // This may run while an exception unwinds, where a second one would end the process; tryReset
    // reports failure by its return code instead of throwing.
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

}  // namespace

// Accepts a single path component, so that a name joined to a folder stays in that folder. A NUL
// is refused because C file calls would end the path there.
bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The slash is added here, while `ext` brings its own dot: "/data", "plant" and ".trel" give
// "/data/plant.trel". Nothing is checked; network_path checks the name first.
std::string network_path_in(std::string_view folder, std::string_view name, std::string_view ext) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size() + ext.size());
  path.append(folder).append("/").append(name).append(ext);
  return path;
}

std::string base_network_path() {
  return network_path_in(configs::BASE_NETWORK_DIR(), configs::BASE_NETWORK_FILE(), configs::TREL_NETWORK_EXT());
}

std::string network_path(const std::string& name) {
  if (!is_file_name(name)) throw NotFound("no network configuration named \"" + name + "\"");
  return network_path_in(configs::TREL_NETWORK_DIR(), name, configs::TREL_NETWORK_EXT());
}

// A POOLED session takes a kept connection when there is one and opens its own otherwise; a FRESH
// one skips the kept ones. `opened_` records which file was really opened, for file_moved and
// use_writer to compare with later.
Session::Session(std::string path, Reuse reuse) : path_(std::move(path)) {
  TREL_NOT_ON_LOOP("db::Session");
  if (reuse == Reuse::POOLED) connection_ = take_kept_connection(path_);
  if (!connection_) connection_ = open_connection(path_, reuse == Reuse::POOLED);
  opened_ = connection_->file;
}

// An open connection stays on its file even when another is renamed over the path. The answer is
// also true when the path no longer names a regular file.
bool Session::file_moved() const {
  auto now = file_state::FileStatus::of_regular_file(path_);
  return !now || !now->same_file(opened_);
}

// Both transactions end before the connection is handed on, so that its next user does not inherit
// one. Writes without a commit are rolled back here, and a failure is logged because a destructor
// must not throw.
Session::~Session() {
  end_read();
  try {
    rollback();
  } catch (const std::exception& e) {
    TREL_LOG_WARN(log::get("db"), "rollback of {} failed: {}", path_, e.what());
  }
  keep_connection(std::move(connection_));
}

// True only when this call opened the transaction, which tells the caller whether it is the one to
// end it. A plain BEGIN is deferred: SQLite fixes the snapshot at the first read after it, not
// here.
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
  // Cleared before the COMMIT, so that a failed one is not tried again by a later call.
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

// Moves the session from its read-only connection to a writing one, for good. The writer is opened
// and compared first and swapped in last, so a failure leaves `connection_` usable for reading.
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
  keep_connection(std::exchange(connection_, std::move(writer)));
}

// Runs `f` on the current connection and, if a read-only one reports SQLITE_READONLY, once more on
// a writer. `f` can therefore run twice and must build its result from nothing each time, as
// select does with `rows`.
template <class F>
auto Session::reading(F&& f) {
  TREL_NOT_ON_LOOP("db::Session::reading");
  try {
    return f(*connection_);
  } catch (const SQLite::Exception& e) {
    // The low byte is the primary code: SQLITE_READONLY_ROLLBACK, 776, gives 776 & 0xff = 8, which
    // is SQLITE_READONLY. So the extended variants are retried too.
    if (!connection_->read_only || (e.getErrorCode() & 0xff) != SQLITE_READONLY) rethrow_sqlite(e, path_);
  }
  use_writer();
  try {
    return f(*connection_);
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

// Rows come in rowid order, and a `limit` of 0 means no limit. Table T with the filter a=3 and
// limit 1 runs `SELECT * FROM "T" WHERE "a" = ? ORDER BY rowid LIMIT 1`.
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

// Returns the new row's rowid. The row is written inside the transaction that begin_write opens,
// and stays uncommitted until commit.
std::int64_t Session::insert(std::string_view table, const Row& values) {
  std::string columns;
  std::string marks;
  std::vector<const Value*> bound;
  for (const auto& [column, value] : values.items()) {
    // A null id is left out so that SQLite assigns one; a null in another column is written as
    // NULL. {"id": null, "a": 3} becomes `("a") VALUES (?)`.
    if (column == "id" && value.is_null()) continue;
    columns += (columns.empty() ? "" : ", ") + sql_name(column);
    marks += marks.empty() ? "?" : ", ?";
    // Pointers into `values`, not copies, in the order of the "?" marks; `values` outlives the
    // statement's use.
    bound.push_back(&value);
  }
  // An empty column list is not valid SQL, hence the DEFAULT VALUES form when nothing is left to
  // set.
  std::string sql = "INSERT INTO " + sql_name(table) +
                    (columns.empty() ? " DEFAULT VALUES" : " (" + columns + ") VALUES (" + marks + ")");
  begin_write();
  try {
    StatementUse st(connection_->statement(sql));
    for (std::size_t i = 0; i < bound.size(); ++i) bind_value(*st, static_cast<int>(i + 1), *bound[i]);
    st->exec();
    return connection_->db().getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    // Some errors, such as a full disk, make SQLite roll back the whole transaction, while a
    // constraint failure normally undoes just the statement. Autocommit tells which happened;
    // without this, a later write would run outside a transaction.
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
  // An UPDATE without assignments is not valid SQL, so the answer is whether the row exists, and
  // no write transaction is begun. This looks at column "id" where the UPDATE uses rowid; the two
  // are the same when id is the INTEGER PRIMARY KEY.
  if (sets.empty()) return exists(table, {{"id", id}}) ? 1 : 0;
  const std::string sql = "UPDATE " + sql_name(table) + " SET " + sets + " WHERE rowid = ?";
  begin_write();
  try {
    StatementUse st(connection_->statement(sql));
    int i = 1;
    for (const Value* v : bound) bind_value(*st, i++, *v);
    // The id follows the column values: with two columns set, `i` is 3 here. The result is the
    // number of rows changed, 0 when there is no such row.
    st->bind(i, static_cast<std::int64_t>(id));
    return st->exec();
  } catch (const SQLite::Exception& e) {
    in_transaction_ = sqlite3_get_autocommit(connection_->handle()) == 0;
    rethrow_sqlite(e, path_);
  }
}

// An id that is not in the table deletes nothing and raises no error.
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

// An empty table gives 1 through COALESCE, and a highest rowid of 7 gives 8. Nothing is reserved:
// call begin_write first if the number must still be free at the insert.
std::int64_t Session::next_id(std::string_view table) {
  const std::string sql = "SELECT COALESCE(MAX(rowid), 0) + 1 FROM " + sql_name(table);
  return reading([&](Connection& c) {
    StatementUse st(c.statement(sql));
    st->executeStep();
    return static_cast<std::int64_t>(st->getColumn(0).getInt64());
  });
}

// Does nothing when a write transaction is already open, so each writing method calls it. What was
// read earlier may have changed by the time the lock is taken; a write that depends on a read
// needs this call before that read.
void Session::begin_write() {
  TREL_NOT_ON_LOOP("db::Session::begin_write");
  if (in_transaction_) return;
  use_writer();
  try {
    // SQLite begins a write transaction on a connection that cannot write (a read-only file or
    // file system) and fails only at the first changed row; the first write fails here instead.
    if (sqlite3_db_readonly(connection_->handle(), "main") == 1) {
      // Thrown inside the try so that it is logged and turned into a DatabaseError like a failure
      // from SQLite itself.
      throw SQLite::Exception(sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY);
    }
    // IMMEDIATE takes the write lock now. A deferred transaction would take it at the first
    // change, where a lock conflict could fail work already half done.
    connection_->db().exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  } catch (const SQLite::Exception& e) {
    rethrow_sqlite(e, path_);
  }
}

// `in_transaction_` stays true when COMMIT fails, which is what lets the rollback below act. The
// caller gets the commit's error, with the rollback's added if that failed too.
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
  // Cleared first, so that after a failed ROLLBACK the destructor does not try it again.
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

// Unlike create_session, the path is used as given, without the name check or the network folder,
// and no kept connection is taken.
void create_session_for_file(const std::string& path) { bind_thread(path, Reuse::FRESH); }

void begin_write() { session().begin_write(); }

void commit() { session().commit(); }

void close() { t_bound.reset(); }

bool has_session() { return t_bound != nullptr; }

// The reference lasts until this thread is bound anew or closed, so do not keep it across
// create_session, close or a ScopedSession's end.
Session& session() {
  if (!t_bound) throw StorageError("no database session is bound to this thread");
  return *t_bound;
}

ScopedSession::ScopedSession(const std::string& name) : ScopedSession(FilePath{network_path(name), Reuse::POOLED}) {}

ScopedSession ScopedSession::for_file(const std::string& path) { return ScopedSession(FilePath{path, Reuse::FRESH}); }

ScopedSession ScopedSession::for_network_file(const std::string& path) {
  return ScopedSession(FilePath{path, Reuse::POOLED});
}

// Sets the thread's present session aside in `previous_` and binds a new one. Scopes must end in
// the reverse order of their start, on the same thread, or the wrong session is restored.
ScopedSession::ScopedSession(FilePath file) : previous_(std::move(t_bound)) {
  // The nested unit of work may write the file that the suspended one reads: no read transaction
  // of this thread may keep that write waiting.
  if (previous_) previous_->end_read();
  // A constructor that throws gets no destructor call, so the earlier session has to be put back
  // here.
  try {
    t_bound = std::make_unique<Session>(file.path, file.reuse);
  } catch (...) {
    t_bound = std::move(previous_);
    throw;
  }
}

ScopedSession::ScopedSession(ScopedSession&& other) noexcept
    : previous_(std::move(other.previous_)), active_(other.active_) {
  // The moved-from scope must not act at its end, or it would unbind the session that now belongs
  // to the new object.
  other.active_ = false;
}

ScopedSession::~ScopedSession() {
  if (!active_) return;
  // The inner session ends, rolling back what it did not commit, before the outer one is bound
  // again.
  t_bound.reset();
  t_bound = std::move(previous_);
}

// Lets several queries read one snapshot. Without a bound session, on a writing connection or
// inside another ReadTransaction, `begin_read` is skipped or false, and the destructor then leaves
// the session alone.
ReadTransaction::ReadTransaction() {
  if (t_bound && t_bound->begin_read()) session_ = t_bound.get();
}

ReadTransaction::~ReadTransaction() {
  // Only the session that it began on: a rebinding meanwhile ended that one already.
  if (session_ != nullptr && t_bound.get() == session_) session_->end_read();
}

Query::Query(std::string table) : table_(std::move(table)) {}

// Filters add up with AND. The column name is checked when the query runs, not here, so a bad one
// throws from first, all or exists.
Query& Query::filter_by(std::string column, Value value) {
  filters_.emplace_back(std::move(column), std::move(value));
  return *this;
}

// The match with the lowest rowid, or nullopt when there is none.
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
  // Opened without OPEN_CREATE, so the destination must already exist; the backup overwrites its
  // content.
  SQLite::Database to(destination, SQLite::OPEN_READWRITE);
  SQLite::Backup backup(to, from);
  backup.executeStep(-1);
}

}  // namespace trel::db
