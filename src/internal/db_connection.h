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

#include "configs.h"
#include "db.h"

namespace trel::db {

// Throws DatabaseError with SQLite's error alone: callers pass it on to clients and into the
// notification history, which must not learn the server's file paths. The log gets the file.
[[noreturn]] void rethrow_sqlite(const SQLite::Exception& e, const std::string& path);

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

// Opens the existing file at `path`. Throws NotFound when there is none, DatabaseError when SQLite
// cannot open it.
std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only);

// A kept connection of the file at `path` whose status is exactly the one recorded when it was
// given back; nullptr when there is none. Kept connections of `path` that fail the check are
// closed.
std::unique_ptr<Connection> take_kept_connection(const std::string& path);

// Keeps `c` for reuse when it may serve another unit of work, its file's status now can be
// trusted and the bounds allow; else closes it.
void keep_connection(std::unique_ptr<Connection> c);

}  // namespace trel::db
