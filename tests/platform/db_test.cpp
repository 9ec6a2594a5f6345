// The record layer against real SQLite files made from the project's schema.
#include "platform/db.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/network_db.h"

namespace trel {
namespace {

// Reads a file with a connection of its own, as another process would see it.
std::vector<std::string> stored_keys(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT key FROM settings ORDER BY id");
  std::vector<std::string> keys;
  while (st.executeStep()) keys.push_back(st.getColumn(0).getString());
  return keys;
}

// Runs `sql` on the file in a process of its own (the sqlite3 shell); true when it succeeded.
bool sql_in_another_process(const std::string& file, const std::string& sql) {
  return std::system(("sqlite3 '" + file + "' \"" + sql + "\"").c_str()) == 0;
}

// The names of the roles as the calling thread's unit of work reads them.
std::vector<std::string> role_names() {
  std::vector<std::string> names;
  for (const auto& row : db::Query("roles").all()) names.push_back(row.at("name").get<std::string>());
  return names;
}

// The change counter in the header of the SQLite file at `path` (bytes 24 to 27).
std::string change_counter(const std::string& path) { return test::read_file(path).substr(24, 4); }

db::Row setting(const std::string& key, const std::string& value) {
  return db::Row{{"setting_class", "system"}, {"setting_id", 0}, {"key", key}, {"value", value}};
}

class DbTest : public ::testing::Test {
 protected:
  void TearDown() override { db::close(); }
  test::NetworkDirs dirs_;
};

TEST_F(DbTest, MissingNetworkIsNotFoundAndNoFileIsCreated) {
  EXPECT_THROW(db::create_session("nowhere"), NotFound);
  EXPECT_FALSE(std::filesystem::exists(dirs_.network_file("nowhere")));
  EXPECT_FALSE(db::has_session());
  EXPECT_THROW(db::ScopedSession("nowhere"), NotFound);
  EXPECT_FALSE(std::filesystem::exists(dirs_.network_file("nowhere")));
}

TEST_F(DbTest, NamesThatLeaveTheDirectoryAreRefused) {
  for (const char* name : {"", ".", "..", "../base/base_network", "a/b"}) {
    EXPECT_THROW(db::create_session(name), NotFound) << name;
  }
}

TEST_F(DbTest, NoBindingIsAStorageError) {
  EXPECT_FALSE(db::has_session());
  EXPECT_THROW(db::session(), StorageError);
  EXPECT_THROW(db::commit(), StorageError);
  EXPECT_THROW(db::Query("roles").first(), StorageError);
  db::close();  // nothing bound: no error
}

TEST_F(DbTest, WritesAreSeenInTheUnitOfWorkAndReachTheFileOnlyWithCommit) {
  std::string file = dirs_.add_network("net1");
  db::create_session("net1");
  std::int64_t id = db::session().insert("settings", setting("run_mode", "mt"));
  EXPECT_EQ(id, 1);
  auto row = db::Query("settings").filter_by("key", "run_mode").first();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["value"], "mt");
  EXPECT_TRUE(stored_keys(file).empty());
  db::commit();
  EXPECT_EQ(stored_keys(file), std::vector<std::string>{"run_mode"});

  // After a commit the unit of work goes on: a new write, then close, which rolls it back.
  db::session().insert("settings", setting("static_server_id", "4261412865"));
  db::close();
  EXPECT_EQ(stored_keys(file), std::vector<std::string>{"run_mode"});
}

TEST_F(DbTest, RebindingRollsBackTheEarlierBinding) {
  std::string file1 = dirs_.add_network("net1");
  dirs_.add_network("net2");
  db::create_session("net1");
  db::session().insert("settings", setting("a", "1"));
  db::create_session("net2");
  EXPECT_EQ(db::session().path(), dirs_.network_file("net2"));
  db::close();
  EXPECT_TRUE(stored_keys(file1).empty());
}

TEST_F(DbTest, AFailedRebindingLeavesNoBinding) {
  dirs_.add_network("net1");
  db::create_session("net1");
  EXPECT_THROW(db::create_session("missing"), NotFound);
  EXPECT_FALSE(db::has_session());
}

TEST_F(DbTest, ScopedSessionRestoresThePreviousBinding) {
  std::string file1 = dirs_.add_network("net1");
  std::string file2 = dirs_.add_network("net2");
  db::create_session("net1");
  db::session().insert("settings", setting("kept", "1"));
  {
    db::ScopedSession scoped("net2");
    EXPECT_EQ(db::session().path(), file2);
    db::session().insert("settings", setting("dropped", "1"));
  }
  EXPECT_EQ(db::session().path(), file1);
  db::commit();
  EXPECT_EQ(stored_keys(file1), std::vector<std::string>{"kept"});
  EXPECT_TRUE(stored_keys(file2).empty());
}

TEST_F(DbTest, ScopedSessionForAFile) {
  std::string scratch = test::make_network_db(dirs_.network_dir() + "/scratch.db");
  {
    auto scoped = db::ScopedSession::for_file(scratch);
    db::session().insert("settings", setting("k", "v"));
    db::commit();
  }
  EXPECT_FALSE(db::has_session());
  EXPECT_EQ(stored_keys(scratch), std::vector<std::string>{"k"});
}

TEST_F(DbTest, ARequestThatRaisesBeforeItsCommitLeavesTheFileUnchanged) {
  std::string file = dirs_.add_network("net1");
  auto before = test::read_file(file);
  auto request = [] {
    db::ScopedSession scoped("net1");
    db::session().insert("settings", setting("half", "done"));
    db::session().update("roles", 2, db::Row{{"network_period", 5}});
    throw BadRequest("the handler failed");
  };
  EXPECT_THROW(request(), BadRequest);
  EXPECT_EQ(test::read_file(file), before);
}

TEST_F(DbTest, FiltersAreBoundParametersAndNullMatchesNull) {
  dirs_.add_network("net1");
  db::create_session("net1");
  const std::string tricky = "x' OR '1'='1";
  db::session().insert("settings",
                       db::Row{{"setting_class", "role"}, {"setting_id", nullptr}, {"key", tricky}, {"value", "v"}});
  db::session().insert("settings", db::Row{{"setting_class", "role"}, {"setting_id", 4}, {"key", "k"}, {"value", "w"}});

  EXPECT_EQ(db::Query("settings").filter_by("key", tricky).all().size(), 1u);
  EXPECT_FALSE(db::Query("settings").filter_by("key", "x").exists());
  auto null_owner = db::Query("settings").filter_by("setting_class", "role").filter_by("setting_id", nullptr).all();
  ASSERT_EQ(null_owner.size(), 1u);
  EXPECT_EQ(null_owner[0]["key"], tricky);
  EXPECT_EQ(db::Query("settings").filter_by("setting_id", 4).first().value()["value"], "w");
  EXPECT_THROW(db::Query("settings; DROP TABLE roles").all(), StorageError);
  EXPECT_THROW(db::Query("settings").filter_by("key = key OR 1", 1).all(), StorageError);
}

TEST_F(DbTest, RowsComeInIdOrderWithTheirColumnsAndKinds) {
  dirs_.add_network("net1");
  db::create_session("net1");
  auto roles = db::Query("roles").all();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0]["name"], "ANCHOR");
  EXPECT_EQ(roles[2]["name"], "DEFAULT TAG");
  EXPECT_EQ(roles[1]["network_period"], 97500);
  EXPECT_TRUE(roles[1]["led_brightness"].is_null());
  EXPECT_EQ(roles[0].begin().key(), "id");
  EXPECT_EQ(db::session().next_id("roles"), 4);
  EXPECT_EQ(db::session().next_id("port_pairs"), 1);
}

TEST_F(DbTest, UpdateAndEraseWorkById) {
  std::string file = dirs_.add_network("net1");
  db::create_session("net1");
  EXPECT_EQ(db::session().update("roles", 2, db::Row{{"network_period", 5}, {"led_brightness", "Dim"}}), 1);
  EXPECT_EQ(db::session().update("roles", 99, db::Row{{"network_period", 5}}), 0);
  db::session().erase("roles", 3);
  db::commit();
  db::close();
  SQLite::Database check(file, SQLite::OPEN_READONLY);
  EXPECT_EQ(check.execAndGet("SELECT network_period FROM roles WHERE id = 2").getInt(), 5);
  EXPECT_EQ(check.execAndGet("SELECT led_brightness FROM roles WHERE id = 2").getString(), "Dim");
  EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM roles").getInt(), 2);
}

TEST_F(DbTest, AFailedStatementKeepsTheRestOfTheUnitOfWork) {
  std::string file = dirs_.add_network("net1");
  db::create_session("net1");
  db::session().insert("settings", setting("first", "1"));
  EXPECT_THROW(db::session().insert("roles", db::Row{{"id", 1}, {"name", "again"}}), db::DatabaseError);
  db::session().insert("settings", setting("second", "2"));
  db::commit();
  EXPECT_EQ(stored_keys(file), (std::vector<std::string>{"first", "second"}));
}

TEST_F(DbTest, AStorageErrorTellsTheErrorButNotTheFilePath) {
  const std::string file = dirs_.add_network("guarded");
  SQLite::Database(file, SQLite::OPEN_READWRITE)
      .exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'locked'); END");
  db::create_session("guarded");
  try {
    db::session().insert("settings", setting("k", "v"));
    ADD_FAILURE() << "the trigger let the row in";
  } catch (const db::DatabaseError& e) {
    EXPECT_STREQ(e.what(), "locked");
  }
}

TEST_F(DbTest, TwoThreadsOnTwoNetworksCommitAtTheSameTime) {
  std::string file1 = dirs_.add_network("net1");
  std::string file2 = dirs_.add_network("net2");
  constexpr int kRows = 50;
  std::atomic<int> ready{0};
  auto worker = [&](const std::string& name) {
    db::ScopedSession scoped(name);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kRows; ++i) {
      db::session().insert("settings", setting(name + "-" + std::to_string(i), "v"));
      db::commit();
    }
  };
  std::thread a(worker, "net1");
  std::thread b(worker, "net2");
  a.join();
  b.join();
  auto keys1 = stored_keys(file1);
  auto keys2 = stored_keys(file2);
  ASSERT_EQ(keys1.size(), static_cast<std::size_t>(kRows));
  ASSERT_EQ(keys2.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(keys1[i], "net1-" + std::to_string(i));
    EXPECT_EQ(keys2[i], "net2-" + std::to_string(i));
  }
}

TEST_F(DbTest, ConcurrentUnitsOfWorkOnOneNetworkWaitForEachOther) {
  std::string file = dirs_.add_network("net1");
  constexpr int kThreads = 4;
  constexpr int kRows = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRows; ++i) {
          db::ScopedSession scoped("net1");
          db::Query("roles").filter_by("name", "SEEDER").first();
          db::session().insert("settings", setting("t" + std::to_string(t) + "-" + std::to_string(i), "v"));
          db::commit();
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stored_keys(file).size(), static_cast<std::size_t>(kThreads * kRows));
}

// A read-modify-write that begins its write transaction before its read: several threads add one
// to the same stored number, and no increment is lost.
TEST_F(DbTest, BeginWriteBeforeTheReadLosesNoConcurrentChange) {
  dirs_.add_network("counter");
  std::int64_t id = 0;
  {
    db::ScopedSession scoped("counter");
    id = db::session().insert("settings", setting("count", "0"));
    db::commit();
  }
  constexpr int kThreads = 4;
  constexpr int kIncrements = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < kIncrements; ++i) {
          db::ScopedSession scoped("counter");
          db::begin_write();
          EXPECT_TRUE(db::session().in_transaction());
          auto row = db::Query("settings").filter_by("id", id).first();
          const int count = std::stoi(row->at("value").get<std::string>());
          db::session().update("settings", id, db::Row{{"value", std::to_string(count + 1)}});
          db::commit();
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  db::ScopedSession scoped("counter");
  EXPECT_EQ(db::Query("settings").filter_by("id", id).first()->at("value"), std::to_string(kThreads * kIncrements));
}

// A session tells when its path no longer names the file it opened: removed, moved away, or
// replaced by another file; a file that only changed is still the same.
TEST_F(DbTest, ASessionTellsWhenItsFileWasMovedRemovedOrReplaced) {
  struct Case {
    const char* title;
    std::function<void(const std::string& file)> act;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, false},
      {"written by another connection",
       [](const std::string& file) { SQLite::Database(file, SQLite::OPEN_READWRITE).exec("DELETE FROM roles"); },
       false},
      {"moved away", [](const std::string& file) { std::filesystem::rename(file, file + ".away"); }, true},
      {"removed", [](const std::string& file) { std::filesystem::remove(file); }, true},
      {"replaced",
       [](const std::string& file) {
         test::make_network_db(file + ".new");
         std::filesystem::rename(file + ".new", file);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = "moved-" + std::to_string(++n);
    const std::string file = dirs_.add_network(name);
    db::ScopedSession scoped(name);
    EXPECT_FALSE(db::session().file_moved());
    c.act(file);
    EXPECT_EQ(db::session().file_moved(), c.moved);
  }
}

// A network's unit of work reads the file as it is now through a kept connection: the same
// connection after a change in place (a row written by another process, a copy of another network
// written over it with the same header change counter: every cached page is read again), a new one
// when the schema that the kept one has parsed is no longer the file's (a copy with another schema
// whose header claims the same change counter and schema version), the file was replaced by a
// rename, or deleted and made again.
TEST_F(DbTest, AKeptConnectionReadsTheFileAsItIsNow) {
  struct Case {
    const char* title;
    std::function<void(const std::string& file)> act;
    std::vector<std::string> roles;  // as read after the act
    bool same_connection;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, {"ANCHOR", "SEEDER", "BEFORE"}, true},
      {"a row written by another process",
       [](const std::string& file) {
         ASSERT_TRUE(sql_in_another_process(file, "UPDATE roles SET name = 'WRITTEN' WHERE id = 3"));
       },
       {"ANCHOR", "SEEDER", "WRITTEN"},
       true},
      {"another network's file copied over it in place, with the same change counter",
       [](const std::string& file) {
         // Both files had one commit since they were made (the read before the act saw this one's).
         const std::string other = file + ".other";
         test::make_network_db(other);
         ASSERT_TRUE(sql_in_another_process(other, "UPDATE roles SET name = 'COPIED' WHERE id = 1"));
         ASSERT_EQ(change_counter(other), change_counter(file));
         ASSERT_EQ(std::filesystem::file_size(other), std::filesystem::file_size(file));
         std::filesystem::copy_file(other, file, std::filesystem::copy_options::overwrite_existing);
       },
       {"COPIED", "SEEDER", "DEFAULT TAG"},
       true},
      {"a file with its tables elsewhere copied over it in place, its header's counters made the same",
       [](const std::string& file) {
         // The same schema with the roles table made last: the same number of schema changes and
         // of pages, but the tables at other pages.
         std::string schema = test::network_schema_sql();
         const std::size_t roles = schema.find("CREATE TABLE roles");
         const std::size_t next = schema.find("CREATE TABLE", roles + 1);
         ASSERT_NE(next, std::string::npos);
         schema = schema.substr(0, roles) + schema.substr(next) + "\n" + schema.substr(roles, next - roles);
         const std::string other = file + ".other";
         {
           SQLite::Database db(other, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
           db.exec(schema);
           db.exec("UPDATE roles SET name = 'MOVED' WHERE id = 2");
         }
         // The change counter (offset 24), the schema version (offset 40) and the counter that the
         // page count is valid for (offset 92) of the file's header.
         std::string bytes = test::read_file(other);
         const std::string own = test::read_file(file);
         ASSERT_EQ(bytes.size(), own.size());
         for (const std::size_t at : {24, 40, 92}) bytes.replace(at, 4, own.substr(at, 4));
         std::ofstream(other, std::ios::binary | std::ios::trunc) << bytes;
         std::filesystem::copy_file(other, file, std::filesystem::copy_options::overwrite_existing);
       },
       {"ANCHOR", "MOVED", "DEFAULT TAG"},
       false},
      {"replaced by another process renaming a file over it",
       [](const std::string& file) {
         test::make_network_db(file + ".new");
         ASSERT_TRUE(sql_in_another_process(file + ".new", "DELETE FROM roles WHERE id = 2"));
         std::filesystem::rename(file + ".new", file);
       },
       {"ANCHOR", "DEFAULT TAG"},
       false},
      {"deleted and made again with the same name",
       [](const std::string& file) {
         std::filesystem::remove(file);
         test::make_network_db(file);
         ASSERT_TRUE(sql_in_another_process(file, "DELETE FROM roles WHERE id = 1"));
       },
       {"SEEDER", "DEFAULT TAG"},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = "kept-" + std::to_string(++n);
    const std::string file = dirs_.add_network(name);
    ASSERT_TRUE(sql_in_another_process(file, "UPDATE roles SET name = 'BEFORE' WHERE id = 3"));
    {
      db::ScopedSession scoped(name);
      EXPECT_EQ(role_names(), (std::vector<std::string>{"ANCHOR", "SEEDER", "BEFORE"}));
    }
    c.act(file);
    const db::PoolStats before = db::pool_stats();
    db::ScopedSession scoped(name);
    const db::PoolStats after = db::pool_stats();
    EXPECT_EQ(after.reused - before.reused, c.same_connection ? 1u : 0u);
    EXPECT_EQ(after.opened - before.opened, c.same_connection ? 0u : 1u);
    EXPECT_EQ(role_names(), c.roles);
    EXPECT_EQ(db::session().opened_file(), *file_state::FileStatus::of_regular_file(file));
    EXPECT_FALSE(db::session().file_moved());
  }
}

// A unit of work that read a file and writes after the file was replaced writes nothing into
// either file: the write fails, and the session tells that its file moved.
TEST_F(DbTest, AWriteAfterTheFileWasReplacedReachesNoFile) {
  const std::string file = dirs_.add_network("swapped");
  db::ScopedSession scoped("swapped");
  EXPECT_EQ(role_names().size(), 3u);
  std::filesystem::rename(file, file + ".old");
  test::make_network_db(file);
  EXPECT_THROW(db::session().insert("settings", setting("lost", "1")), db::DatabaseError);
  EXPECT_TRUE(db::session().file_moved());
  EXPECT_TRUE(stored_keys(file).empty());
  EXPECT_TRUE(stored_keys(file + ".old").empty());
}

// A kept connection goes back with nothing uncommitted and holds no lock: a later unit of work on
// it, and other writers of the file, see only what was committed.
TEST_F(DbTest, AConnectionGoesBackWithItsWritesRolledBack) {
  const std::string file = dirs_.add_network("undone");
  {
    db::ScopedSession scoped("undone");
    role_names();
    db::begin_write();
    db::session().insert("settings", setting("uncommitted", "1"));
  }
  ASSERT_TRUE(sql_in_another_process(file,
                                     "INSERT INTO settings (setting_class, setting_id, key, value) "
                                     "VALUES ('system', 0, 'other', '1')"));
  db::ScopedSession scoped("undone");
  EXPECT_EQ(db::Query("settings").all().size(), 1u);
  EXPECT_EQ(stored_keys(file), std::vector<std::string>{"other"});
}

// Idle connections are kept within their bounds, per file and over all files; none with 0.
TEST_F(DbTest, ThePoolKeepsIdleConnectionsWithinItsBounds) {
  struct Case {
    const char* per_file;
    const char* total;
    std::size_t kept;  // of 4 sessions on each of 2 networks, all open at once
  };
  for (const Case& c : {Case{"3", "100", 6}, Case{"3", "4", 4}, Case{"0", "100", 0}, Case{"16", "0", 0}}) {
    SCOPED_TRACE(std::string(c.per_file) + " per file, " + c.total + " in all");
    test::ScopedEnv env("DB_POOL_CONNECTIONS_PER_FILE", c.per_file);
    env.set("DB_POOL_CONNECTIONS", c.total);
    db::drop_idle_connections();
    dirs_.add_network("a");
    dirs_.add_network("b");
    {
      std::vector<std::unique_ptr<db::ScopedSession>> open;
      for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<db::ScopedSession>(i % 2 == 0 ? "a" : "b"));
        db::Query("roles").first();
      }
      while (!open.empty()) open.pop_back();  // the latest binding first
    }
    EXPECT_EQ(db::pool_stats().idle, c.kept);
    std::filesystem::remove(dirs_.network_file("a"));
    std::filesystem::remove(dirs_.network_file("b"));
  }
}

// The kept connections of a file that is gone are closed without waiting for the name to be used
// again: they hold the removed file no longer once another connection is given back a while later.
TEST_F(DbTest, KeptConnectionsOfARemovedFileAreClosed) {
  db::drop_idle_connections();
  const std::string gone = dirs_.add_network("gone");
  dirs_.add_network("stays");
  {
    db::ScopedSession a("gone");
    db::ScopedSession b("stays");
    role_names();
  }
  ASSERT_EQ(db::pool_stats().idle, 2u);
  std::filesystem::remove(gone);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db::pool_stats().idle != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    db::ScopedSession again("stays");
  }
  EXPECT_EQ(db::pool_stats().idle, 1u);
  // No descriptor of the process names the removed file.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), gone + " (deleted)");
  }
}

// A kept connection holds its file open for no longer than the idle limit, and not at all once its
// file is dropped: a file switched to WAL by another process can be switched back (which needs
// every other connection of the file closed), and a removed file's space is given back.
TEST_F(DbTest, KeptConnectionsCloseWhenIdleOrDropped) {
  struct Case {
    const char* title;
    const char* idle_seconds;
    bool dropped;  // db::drop_connections for the file instead of waiting
  };
  for (const Case& c : {Case{"idle", "0.3", false}, Case{"dropped", "600", true}}) {
    SCOPED_TRACE(c.title);
    test::ScopedEnv env("DB_POOL_IDLE_SECONDS", c.idle_seconds);
    db::drop_idle_connections();
    const std::string file = dirs_.add_network(std::string("idle-") + c.title);
    ASSERT_TRUE(sql_in_another_process(file, "PRAGMA journal_mode=WAL"));
    {
      db::ScopedSession scoped(std::string("idle-") + c.title);
      role_names();
    }
    ASSERT_EQ(db::pool_stats().idle, 1u);
    if (c.dropped) db::drop_connections(file);
    EXPECT_TRUE(test::eventually([] { return db::pool_stats().idle == 0; }));
    EXPECT_TRUE(sql_in_another_process(file, "PRAGMA journal_mode=DELETE"));
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  }
}

// Many threads read and write one network at once through kept connections: every write lands and
// every read sees the rows committed before it began. Once the writes have settled, the same
// threads reading reuse the kept connections (a write changes the file, so while writes go on a
// connection given back before one is rightly opened afresh: how often depends on timing).
TEST_F(DbTest, ManyThreadsShareTheKeptConnectionsOfOneNetwork) {
  const std::string file = dirs_.add_network("busy");
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::atomic<int> committed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          const int seen_before = committed.load();
          db::ScopedSession scoped("busy");
          if (db::Query("roles").all().size() != 3) failures.fetch_add(1);
          if (static_cast<int>(db::Query("settings").all().size()) < seen_before) failures.fetch_add(1);
          if (i % 8 == t % 8) {
            db::begin_write();
            db::session().insert("settings", setting("t" + std::to_string(t) + "-" + std::to_string(i), "v"));
            db::commit();
            committed.fetch_add(1);
          }
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(static_cast<int>(stored_keys(file).size()), committed.load());

  const db::PoolStats reading = db::pool_stats();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        db::ScopedSession scoped("busy");
        if (db::Query("roles").all().size() != 3) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(db::pool_stats().reused - reading.reused, static_cast<std::uint64_t>(kThreads * kRounds / 2));
}

TEST_F(DbTest, EachThreadHasItsOwnBinding) {
  dirs_.add_network("net1");
  db::create_session("net1");
  bool other_has_session = true;
  std::thread([&] { other_has_session = db::has_session(); }).join();
  EXPECT_FALSE(other_has_session);
  EXPECT_TRUE(db::has_session());
}

// A read transaction holds one shared lock over its reads: another connection cannot commit while
// it is held and can at once after it ends. The thread's own writes, in the same unit of work or in
// a nested one of the same file, never wait for it, and the connection is kept afterwards.
TEST_F(DbTest, AReadTransactionHoldsItsReadsInOneStateAndKeepsNoOwnWriterWaiting) {
  // A write that waited for this thread's own shared lock would fail after this long.
  test::ScopedEnv busy("DB_BUSY_TIMEOUT_MS", "200");
  struct Case {
    const char* title;
    // Run while the read transaction is held, after a first read, with the network's name.
    std::function<void(const std::string& name)> inside;
    std::vector<std::string> roles;  // as read at the end of the unit of work
  };
  const std::vector<Case> cases = {
      {"reads only", [](const std::string&) {}, {"ANCHOR", "SEEDER", "DEFAULT TAG"}},
      {"a write of the same unit of work",
       [](const std::string&) {
         db::session().update("roles", 3, db::Row{{"name", "OWN"}});
         EXPECT_EQ(role_names(), (std::vector<std::string>{"ANCHOR", "SEEDER", "OWN"}));
         db::commit();
       },
       {"ANCHOR", "SEEDER", "OWN"}},
      {"a nested unit of work that writes the same file",
       [](const std::string& name) {
         db::ScopedSession nested(name);
         db::session().update("roles", 2, db::Row{{"name", "NESTED"}});
         db::commit();
       },
       {"ANCHOR", "NESTED", "DEFAULT TAG"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = "snapshot-" + std::to_string(++n);
    const std::string file = dirs_.add_network(name);
    {
      db::ScopedSession scoped(name);
      {
        db::ReadTransaction snapshot;
        EXPECT_EQ(role_names().size(), 3u);
        // Another connection's commit waits for the shared lock to go.
        SQLite::Database other(file, SQLite::OPEN_READWRITE);
        EXPECT_THROW(other.exec("UPDATE roles SET name = 'LOCKED OUT' WHERE id = 1"), SQLite::Exception);
        c.inside(name);
      }
      EXPECT_EQ(role_names(), c.roles);
    }
    // Ended with the unit of work: another process writes at once, and the next unit of work
    // sees it.
    ASSERT_TRUE(sql_in_another_process(file, "UPDATE roles SET name = 'AFTER' WHERE id = 1"));
    db::ScopedSession scoped(name);
    EXPECT_EQ(role_names().front(), "AFTER");
  }
}

}  // namespace
}  // namespace trel
