// Replies kept per state of a network's database file, over real database files: a kept reply is
// given out exactly while the file is unchanged, and a write by another connection (with the file's
// times put back), a replaced or removed file, a change while the reply was made, a file that has
// not settled and a write-ahead-log file are each seen at once.
#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/kept_replies.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
namespace kept = models::kept_replies;

void set_max_x(const std::string& file, int value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  db.exec("UPDATE zone_bounds SET max_x = " + std::to_string(value) + " WHERE id = 1");
}

// The text kept for `key` of `file`, or "<none>".
std::string kept_text(const std::string& file, const std::string& key) {
  auto reply = kept::find(file, key);
  return reply ? *reply->text : "<none>";
}

class KeptRepliesTest : public ::testing::Test {
 protected:
  void TearDown() override { kept::clear(); }
  NetworkDirs dirs;
};

TEST_F(KeptRepliesTest, AKeptReplyHoldsExactlyWhileItsSettledFileIsUnchanged) {
  struct Case {
    std::string label;
    // Changes the file between the mark and the keep (true: the reply must not be kept), or after.
    bool while_made;
    std::function<void(const NetworkDirs& dirs, const std::string& file)> change;
  };
  const std::vector<Case> cases = {
      {"written with its times put back", false,
       [](const NetworkDirs&, const std::string& file) { keeping_file_times(file, [&] { set_max_x(file, 5); }); }},
      {"replaced by another file with the same times", false,
       [](const NetworkDirs& dirs, const std::string& file) {
         replace_keeping_file_times(dirs.add_network("other"), file);
       }},
      {"removed", false, [](const NetworkDirs&, const std::string& file) { fs::remove(file); }},
      {"written while the reply was made", true,
       [](const NetworkDirs&, const std::string& file) { keeping_file_times(file, [&] { set_max_x(file, 6); }); }},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) files.push_back(dirs.add_network("n" + std::to_string(i)));
  // A file made just now has not settled: no reply made from it may be kept yet.
  EXPECT_FALSE(kept::mark(files[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& file = files[i];
    const auto mark = kept::mark(file);
    ASSERT_TRUE(mark) << c.label;
    if (c.while_made) c.change(dirs, file);
    kept::keep(file, "/roles", *mark, 200, "made");
    if (c.while_made) {
      EXPECT_EQ(kept_text(file, "/roles"), "<none>") << c.label;
      continue;
    }
    EXPECT_EQ(kept_text(file, "/roles"), "made") << c.label;
    EXPECT_EQ(kept_text(file, "/roles"), "made") << c.label;      // given out again while unchanged
    EXPECT_EQ(kept_text(file, "/streams"), "<none>") << c.label;  // kept per key
    c.change(dirs, file);
    EXPECT_EQ(kept_text(file, "/roles"), "<none>") << c.label;
  }
}

TEST_F(KeptRepliesTest, NothingIsKeptOfAWriteAheadLogFileNorBeyondTheBounds) {
  const std::string wal = dirs.add_network("wal");
  { SQLite::Database(wal, SQLite::OPEN_READWRITE).exec("PRAGMA journal_mode=WAL"); }
  const std::string plain = dirs.add_network("plain");
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_FALSE(kept::mark(wal));  // its commits need not change the main file

  // The oldest reply of a file goes first.
  const auto mark = kept::mark(plain);
  ASSERT_TRUE(mark);
  for (std::size_t i = 0; i <= kept::MOST_KEPT_REPLIES_PER_FILE; ++i) {
    kept::keep(plain, "/k" + std::to_string(i), *mark, 200, "r" + std::to_string(i));
  }
  EXPECT_EQ(kept_text(plain, "/k0"), "<none>");
  EXPECT_EQ(kept_text(plain, "/k1"), "r1");
  EXPECT_EQ(kept_text(plain, "/k" + std::to_string(kept::MOST_KEPT_REPLIES_PER_FILE)),
            "r" + std::to_string(kept::MOST_KEPT_REPLIES_PER_FILE));

  // No file beyond KEPT_REPLY_FILES.
  kept::clear();
  ScopedEnv env;
  env.set("KEPT_REPLY_FILES", "0");
  kept::keep(plain, "/k", *mark, 200, "r");
  EXPECT_EQ(kept_text(plain, "/k"), "<none>");
  EXPECT_EQ(kept::size(), 0u);
}

}  // namespace
}  // namespace trel::test
