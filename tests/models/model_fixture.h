// A network database made from the project's schema, bound to the test's thread for the test.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>

#include "platform/db.h"
#include "support/network_db.h"

namespace trel::test {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dirs_.add_network("net1");
    session_ = std::make_unique<db::ScopedSession>("net1");
  }
  void TearDown() override { session_.reset(); }

  // Runs SQL on the network's file with a connection of its own (sees only committed rows).
  void exec_committed(const std::string& sql) {
    SQLite::Database other(file_, SQLite::OPEN_READWRITE);
    other.exec(sql);
  }
  // One integer that a query on the committed file gives.
  long long committed_int(const std::string& sql) {
    SQLite::Database other(file_, SQLite::OPEN_READONLY);
    return other.execAndGet(sql).getInt64();
  }
  // Empties a table in the unit of work.
  static void clear(const std::string& table) {
    for (const auto& row : db::session().select(table)) db::session().erase(table, row["id"].get<std::int64_t>());
  }

  NetworkDirs dirs_;
  std::string file_;
  std::unique_ptr<db::ScopedSession> session_;
};

}  // namespace trel::test
