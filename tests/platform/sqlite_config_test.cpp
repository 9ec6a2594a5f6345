// SQLite's process-wide configuration: memory statistics are off before any database is opened,
// so connections of many threads share no allocator lock.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/sqlite_config.h"

namespace trel::test {
namespace {

TEST(SqliteConfig, MemoryStatisticsAreOffBeforeTheFirstDatabaseOpens) {
  EXPECT_TRUE(sqlite_config::configure());
  EXPECT_TRUE(sqlite_config::configure());  // a later call changes nothing
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES (hex(randomblob(4096)));", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // With statistics off SQLite counts nothing.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  sqlite3_close(db);
}

}  // namespace
}  // namespace trel::test
