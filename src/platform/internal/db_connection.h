// The record layer's connections, private to the db module: an open SQLite connection with its
// kept statements, its opening, and the pool of idle read-only connections that units of work
// (db.cpp) take and give back (db_pool.cpp). The rules of the pool are those of db.h.
//
// Thread-safety: a Connection is used by one thread at a time; the functions may be called from
// any thread.
#pragma once

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "kept/folder_watch.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel::db {

// Throws DatabaseError with SQLite's error alone: callers pass it on to clients and into the
// notification history, which must not learn the server's file paths. The log gets the file.
[[noreturn]] void rethrow_sqlite(const SQLite::Exception& e, const std::string& path);

// An open SQLite connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  Connection(std::string path, std::unique_ptr<SQLite::Database> db, file_state::FileStatus file, bool read_only,
             bool keepable)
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

  // True when the text of the connection's schema (its sqlite_master rows) is `schema`, and
  // records it when `schema` is empty. Throws SQLite::Exception when SQLite cannot read it.
  bool schema_is(std::string& schema);

  // Makes the connection read its file as it is now after the file changed in place, since it was
  // last checked, in a way that its own change counter may not tell (a copy written over it): drops
  // every cached page, so that each page is read again, and keeps the connection only while its
  // schema, whose parsed form and prepared statements it holds, is still the file's. False when it
  // must be closed instead.
  bool refresh();

  const std::string path;
  // The file it has open: device and inode; size and times as last checked.
  file_state::FileStatus file;
  // The folder watch's mark taken before the connection last read its file as it was (opened, or
  // refreshed): while it vouches, the connection is reused as it is; otherwise it is refreshed
  // first, since a copy written over the file in place may leave SQLite's own change counter as
  // it was.
  models::folder_watch::Mark mark;
  // Its schema's text when it was last checked (empty until it is first given back).
  std::string schema;
  const bool read_only;
  // The file opened is known to be `file` (the path named it before and after the open).
  const bool keepable;

 private:
  std::unique_ptr<SQLite::Database> db_;
  // Destroyed (finalised) before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

// Opens the existing file at `path`. Throws NotFound when there is none, DatabaseError when SQLite
// cannot open it.
std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only);

// A kept connection of the file at `path`, made to read the file as it is now (see db.h); nullptr
// when there is none.
std::unique_ptr<Connection> take_kept_connection(const std::string& path);

// Keeps `c` for reuse when it may serve another unit of work, its file is still the one at its
// path and the bounds allow; else closes it.
void keep_connection(std::unique_ptr<Connection> c);

}  // namespace trel::db
