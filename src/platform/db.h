// The record layer: one unit of work per thread, bound to one network configuration database (a
// SQLite file) at a time, with equality-filtered queries and immediate writes inside the unit of
// work's transaction.
//
// Each thread has its own binding; a Session belongs to the thread that bound it, and every
// function here may be called from any thread.
//
// Connections: a network's unit of work reads through a read-only connection taken from a pool
// kept per database file, with its schema and prepared statements (keyed by their SQL text) from
// earlier units of work, and returns it when the unit of work ends. A kept connection is reused
// as it is while the folder watch (kept/folder_watch.h) vouches that its file did not change
// since the connection last read it. Otherwise (a commit by this or another process, a copy
// written over it in place that SQLite's own change counter cannot tell apart, or no watch that
// can vouch) it is reused refreshed:
// every cached page is dropped, so the file is read as it is now, and the connection is closed
// unless its schema (its sqlite_master rows, whose parsed form and prepared statements it holds)
// is still the file's. A file replaced or removed closes it, and a fresh one is opened. The first write
// of a unit of work moves it to a read-write connection of its own, opened then and checked to
// hold the same file; read-write connections are never kept, so idle connections hold no file
// open for writing. A connection returns to the pool only with no transaction open and no
// statement running, within DB_POOL_CONNECTIONS_PER_FILE and DB_POOL_CONNECTIONS; a kept
// connection idle longer than DB_POOL_IDLE_SECONDS is closed by the pool's own thread, and
// drop_connections() closes those of one file at once (a network deleted or renamed away). The
// pool has its own mutex, held only to take or return a connection, never while SQLite runs; a
// connection is used by one thread at a time.
//
// Transactions: reads run on their own until the first write of a unit of work (each query is a
// read transaction of its own, unless a ReadTransaction holds several in one); the first write
// begins the write transaction (BEGIN IMMEDIATE, waiting up to DB_BUSY_TIMEOUT_MS for another
// writer of the same file), so a later read of the same unit of work sees it and new ids are known
// at once. A change that reads before it writes calls begin_write() before its first read: the
// reads, the writes and the commit then form one step that no other writer of the file
// interleaves. commit() ends the transaction; close() (and a rebinding) rolls back what is
// uncommitted.
// Statements always use bound parameters; table and column names come from the models' own
// constants and are checked to be plain identifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "kept/file_state.h"

namespace trel::db {

// An SQL value: null, integer, real or text. A bool is stored as 0/1; arrays and objects as their
// JSON text.
using Value = nlohmann::ordered_json;
// A row read from a table: an object from column name to value, in the table's column order.
using Row = nlohmann::ordered_json;
// Equality conditions (column, value), joined by AND; a null value matches a null column.
using Filters = std::vector<std::pair<std::string, Value>>;

// A failure reported by SQLite (constraint, lock time-out, corrupt file, bad SQL ...).
class DatabaseError : public StorageError {
 public:
  using StorageError::StorageError;
};

class Connection;

// The database file of network `name`: TREL_NETWORK_DIR() + "/" + name + TREL_NETWORK_EXT().
// Throws NotFound for a name that is no file name (is_file_name).
std::string network_path(const std::string& name);
// True when `name` can name a file of the network folder: not empty, not "." or "..", without "/"
// or NUL (a name that could leave the folder is none).
bool is_file_name(std::string_view name);
// The file of network `name` in the folder `folder` with the extension `ext`: folder + "/" + name
// + ext, for a name that the caller has found to be a file name (is_file_name, or a stricter rule).
std::string network_path_in(std::string_view folder, std::string_view name, std::string_view ext);
// The template network database that a new network is copied from:
// BASE_NETWORK_DIR() + "/" + BASE_NETWORK_FILE() + TREL_NETWORK_EXT().
std::string base_network_path();

// How a Session gets its connection: FRESH opens one of its own (read-write) and closes it at the
// end; POOLED reads through a kept connection of the file (see the top of this file).
enum class Reuse { FRESH, POOLED };

// One open database file with the unit of work's transaction. Used through the thread binding
// below; not thread-safe, one thread at a time.
class Session {
 public:
  // Opens the existing file at `path` (never creates one). Throws NotFound when there is no file,
  // DatabaseError when SQLite cannot open it.
  explicit Session(std::string path, Reuse reuse = Reuse::FRESH);
  // Rolls back what is uncommitted and returns or closes the connection.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& path() const { return path_; }
  // The file that this session reads, as it was when it was opened or, for a kept connection,
  // when the connection was checked against the file for this session.
  const file_state::FileStatus& opened_file() const { return opened_; }
  // True when path() no longer names the file that was opened: it was removed, moved away or
  // replaced since.
  bool file_moved() const;
  // True while a write transaction is open (begun, or something written, and not yet committed).
  bool in_transaction() const { return in_transaction_; }

  // Begins the write transaction now (BEGIN IMMEDIATE), unless one is open: from here to the
  // commit no other writer of the file runs, and every read sees the file as this unit of work
  // leaves it. Throws DatabaseError when it cannot begin: a file that can only be read ("attempt
  // to write a readonly database"), another writer holding the file longer than
  // DB_BUSY_TIMEOUT_MS, any other failure SQLite reports. (A full disk shows at the first write of
  // a row or at the commit.) insert(), update() and erase() begin it themselves.
  void begin_write();

  // Begins a read transaction on the session's read-only connection, unless one is open or the
  // session has moved to writing: the reads up to end_read() see the file in one state, and the
  // file's shared lock is taken once for all of them instead of once per query. True when it
  // began one. Throws DatabaseError when SQLite refuses.
  bool begin_read();
  // Ends the read transaction begun by begin_read(), if one is open (nothing else is undone: a
  // read transaction changes nothing). Never throws; a failure is logged and the connection is
  // then not kept.
  void end_read();

  // The rows of `table` that match every filter, in ascending rowid order; at most `limit` rows
  // when `limit` is not 0.
  std::vector<Row> select(std::string_view table, const Filters& filters = {}, std::size_t limit = 0);
  // True when some row of `table` matches every filter.
  bool exists(std::string_view table, const Filters& filters);
  // Inserts one row (columns and values of the object `values`) and returns its rowid. A column
  // "id" with a null value is left out, so the database gives the id.
  std::int64_t insert(std::string_view table, const Row& values);
  // Sets the given columns of the row with that id; returns the number of rows changed (0 when no
  // row has that id).
  std::int64_t update(std::string_view table, std::int64_t id, const Row& values);
  // Deletes the row with that id (nothing when there is none).
  void erase(std::string_view table, std::int64_t id);
  // One more than the highest id of `table`, 1 for an empty table.
  std::int64_t next_id(std::string_view table);

  // Commits the open write transaction, if any. On failure everything uncommitted is rolled
  // back and DatabaseError is thrown.
  void commit();
  // Rolls back the open write transaction, if any.
  void rollback();

 private:
  // Moves the session to a read-write connection of the same file, unless it has one.
  void use_writer();
  // Runs the read `f` on the connection; a read-only connection that SQLite refuses for being
  // read-only (a journal left by a writer that stopped must be rolled back first) hands the read
  // to a read-write connection.
  template <class F>
  auto reading(F&& f);

  std::string path_;
  file_state::FileStatus opened_;
  std::unique_ptr<Connection> connection_;
  bool in_transaction_ = false;
  bool read_open_ = false;  // a read transaction of begin_read() is open on the read-only connection
};

// Counts of the connection pool, for tests and benchmarks: connections opened and reuses since the
// start, and idle connections kept now.
struct PoolStats {
  std::uint64_t opened = 0;
  std::uint64_t reused = 0;
  std::size_t idle = 0;
};
PoolStats pool_stats();
// Closes every idle kept connection (connections in use are not affected).
void drop_idle_connections();
// Closes the idle kept connections of the file at `path` (a network deleted or renamed away), so
// that the pool holds it open no longer. Connections in use are closed when they are given back,
// since the file's status has changed by then. Any thread.
void drop_connections(const std::string& path);

// Binds the calling thread's unit of work to network `name`'s file TREL_NETWORK_DIR()+"/"+name+
// TREL_NETWORK_EXT(), through a kept connection (Reuse::POOLED); an earlier binding of this thread
// is rolled back and released first. Throws NotFound when the network's file does not exist (no
// file is created).
void create_session(const std::string& name);
// The same for the database file at `path` (a scratch copy, the template), on a connection of its
// own (Reuse::FRESH).
void create_session_for_file(const std::string& path);
// Begins the write transaction of the thread's unit of work (Session::begin_write). Throws
// StorageError when the thread has no binding, DatabaseError when it cannot begin.
void begin_write();
// Commits the thread's unit of work (a later write begins a new transaction). Throws StorageError
// when the thread has no binding, DatabaseError when the commit fails.
void commit();
// Rolls back whatever is uncommitted and releases the binding; nothing when there is none.
void close();
// True when the calling thread has a binding.
bool has_session();
// The thread's bound session; throws StorageError if none.
Session& session();

// RAII: binds on construction, close() on destruction, restoring the thread's previous binding.
class ScopedSession {
 public:
  explicit ScopedSession(const std::string& name);
  // Binds to the database file at `path` instead of a network's.
  static ScopedSession for_file(const std::string& path);
  // Binds to network file `path` (as network_path or network_path_in gives it) through a kept
  // connection, as the constructor does for a network's name.
  static ScopedSession for_network_file(const std::string& path);
  ~ScopedSession();
  ScopedSession(ScopedSession&& other) noexcept;
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;
  ScopedSession& operator=(ScopedSession&&) = delete;

 private:
  struct FilePath {
    std::string path;
    Reuse reuse;
  };
  explicit ScopedSession(FilePath file);

  std::unique_ptr<Session> previous_;
  bool active_ = true;
};

// RAII: the reads of the thread's unit of work from construction to destruction form one read
// transaction (Session::begin_read): they see the file in one state, and its shared lock is taken
// and released once for all of them. Nothing when the thread has no binding, when its unit of work
// writes already (its reads then see its own writes) or when a read transaction is open (the outer
// one holds). A write in between ends the read transaction first. While it is held, a writer of
// the file (another thread or process) waits to commit: hold it around reads that run at once,
// never across a wait for something else. A ScopedSession made meanwhile ends it (a nested unit of
// work may write the same file). Used by one thread; not movable.
class ReadTransaction {
 public:
  ReadTransaction();
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Session* session_ = nullptr;  // the session whose read transaction this began, if it began one
};

// A query over one table in the thread's bound session: Query("roles").filter_by("name", n).first().
class Query {
 public:
  explicit Query(std::string table);
  // Adds an equality condition (joined by AND); may be chained.
  Query& filter_by(std::string column, Value value);
  // The first matching row (lowest rowid), or nullopt.
  std::optional<Row> first() const;
  // Every matching row, in ascending rowid order.
  std::vector<Row> all() const;
  // True when some row matches.
  bool exists() const;

 private:
  std::string table_;
  Filters filters_;
};

// Copies the SQLite database at `source` into the existing, empty file at `destination` through
// SQLite's backup interface: a consistent snapshot even while another connection writes the source,
// waiting up to DB_BUSY_TIMEOUT_MS for its locks. Opens its own two connections (no thread binding
// is used or changed). Throws SQLite's exception when the copy fails.
void copy_database(const std::string& source, const std::string& destination);

}  // namespace trel::db
