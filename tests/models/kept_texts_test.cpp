// Texts kept per state of a network's database file, over real database files: a kept text is
// given out exactly while the file is unchanged, and a write by another connection (with the file's
// times put back), a replaced or removed file, a change while the text was made, a file that has
// not settled and a write-ahead-log file are each seen at once; the bounds hold in files, texts
// and bytes; a writer gets back the remakes of the texts that readers asked for and its change
// left stale, and only those.
#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/folder_watch.h"
#include "models/kept_texts.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
namespace kept = models::kept_texts;

void set_max_x(const std::string& file, int value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  db.exec("UPDATE zone_bounds SET max_x = " + std::to_string(value) + " WHERE id = 1");
}

// The text kept for `key` of `file`, or "<none>".
std::string kept_text(const std::string& file, const std::string& key) {
  auto text = kept::find(file, key);
  return text ? *text : "<none>";
}

class KeptTextsTest : public ::testing::Test {
 protected:
  void TearDown() override { kept::clear(); }
  NetworkDirs dirs;
};

TEST_F(KeptTextsTest, AKeptTextHoldsExactlyWhileItsSettledFileIsUnchanged) {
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
  {
    // Where no change notification vouches for it, a file made just now has not settled: no reply
    // made from it may be kept yet.
    ScopedEnv no_watch("FOLDER_WATCH", "0");
    EXPECT_FALSE(kept::mark(files[0]));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& file = files[i];
    const auto mark = kept::mark(file);
    ASSERT_TRUE(mark) << c.label;
    if (c.while_made) c.change(dirs, file);
    kept::keep(file, "/roles", *mark, "made");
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

// Where the folder's change notification vouches for the file, a text of a file written just now
// is kept, and every change of the file (in place with its times put back, twice within one tick,
// replaced, removed) voids it at once.
TEST_F(KeptTextsTest, AWatchedFileKeepsItsTextFromTheMomentItIsWrittenUntilItChanges) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
      {"in place", [](const std::string& file) { keeping_file_times(file, [&] { set_max_x(file, 7); }); }},
      {"replaced", [&](const std::string& file) { replace_keeping_file_times(dirs.add_network("other"), file); }},
      {"removed", [](const std::string& file) { fs::remove(file); }},
  };
  for (const auto& [label, change] : changes) {
    const std::string file = dirs.add_network("fresh");
    for (int round = 0; round < 2; ++round) {  // the second round within the first one's tick
      const auto mark = kept::mark(file);
      ASSERT_TRUE(mark && mark->watch) << label;
      kept::keep(file, "/roles", *mark, "made");
      const auto vouched = models::folder_watch::vouched();
      EXPECT_EQ(kept_text(file, "/roles"), "made") << label;
      EXPECT_GT(models::folder_watch::vouched(), vouched) << label;
      if (round == 0) {
        keeping_file_times(file, [&] { set_max_x(file, 8); });
        EXPECT_EQ(kept_text(file, "/roles"), "<none>") << label;
      }
    }
    change(file);
    EXPECT_EQ(kept_text(file, "/roles"), "<none>") << label;
    fs::remove(file);
  }
}

// A writer that changed the file gets the remakes of its stale texts that were given to a reader
// since they were made: none while the texts hold (they stay), none for a text made again that no
// reader asked for, and each once (the stale texts go with them).
TEST_F(KeptTextsTest, AWriterGetsTheRemakesOfTheStaleTextsThatReadersAskedFor) {
  const std::string file = dirs.add_network("remade");
  std::vector<std::string> ran;
  const auto remake_of = [&ran](const std::string& key) { return [&ran, key] { ran.push_back(key); }; };
  const auto run_remakes = [&] {
    ran.clear();
    for (const auto& remake : kept::remakes_after_change(file)) remake();
    return ran;
  };
  auto mark = kept::mark(file);
  ASSERT_TRUE(mark);
  kept::keep(file, "/roles", *mark, "roles", remake_of("/roles"));         // a reader's
  kept::keep_remade(file, "/streams", *mark, "s", remake_of("/streams"));  // made again, not asked for yet
  kept::keep(file, "/bounds", *mark, "b");                                 // without a remake
  EXPECT_EQ(run_remakes(), std::vector<std::string>{});                    // the texts still hold
  EXPECT_EQ(kept_text(file, "/roles"), "roles");

  set_max_x(file, 9);
  EXPECT_EQ(run_remakes(), std::vector<std::string>{"/roles"});
  EXPECT_EQ(kept_text(file, "/roles"), "<none>");  // gone with their remakes
  EXPECT_EQ(run_remakes(), std::vector<std::string>{});

  // Made again by the writer: handed back again only once a reader was given it.
  mark = kept::mark(file);
  ASSERT_TRUE(mark);
  kept::keep_remade(file, "/roles", *mark, "roles 2", remake_of("/roles"));
  kept::keep_remade(file, "/streams", *mark, "s 2", remake_of("/streams"));
  EXPECT_EQ(kept_text(file, "/streams"), "s 2");
  keeping_file_times(file, [&] { set_max_x(file, 10); });
  EXPECT_EQ(run_remakes(), std::vector<std::string>{"/streams"});
}

TEST_F(KeptTextsTest, NothingIsKeptOfAWriteAheadLogFileNorBeyondTheBounds) {
  const std::string wal = dirs.add_network("wal");
  { SQLite::Database(wal, SQLite::OPEN_READWRITE).exec("PRAGMA journal_mode=WAL"); }
  const std::string plain = dirs.add_network("plain");
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_FALSE(kept::mark(wal));  // its commits need not change the main file

  // The oldest reply of a file goes first.
  const auto mark = kept::mark(plain);
  ASSERT_TRUE(mark);
  for (std::size_t i = 0; i <= kept::MOST_KEPT_TEXTS_PER_FILE; ++i) {
    kept::keep(plain, "/k" + std::to_string(i), *mark, "r" + std::to_string(i));
  }
  EXPECT_EQ(kept_text(plain, "/k0"), "<none>");
  EXPECT_EQ(kept_text(plain, "/k1"), "r1");
  EXPECT_EQ(kept_text(plain, "/k" + std::to_string(kept::MOST_KEPT_TEXTS_PER_FILE)),
            "r" + std::to_string(kept::MOST_KEPT_TEXTS_PER_FILE));

  // No file beyond KEPT_REPLY_FILES.
  kept::clear();
  ScopedEnv env;
  env.set("KEPT_REPLY_FILES", "0");
  kept::keep(plain, "/k", *mark, "r");
  EXPECT_EQ(kept_text(plain, "/k"), "<none>");
  EXPECT_EQ(kept::size(), 0u);
}

TEST_F(KeptTextsTest, TheKeptBytesStayWithinTheirBound) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(dirs.add_network("b" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  ScopedEnv env;
  env.set("KEPT_REPLY_BYTES", "25");
  const std::string ten(10, 'x');
  // A text longer than the bound is never kept, though it is given back to be written.
  const auto mark = kept::mark(files[0]);
  ASSERT_TRUE(mark);
  EXPECT_EQ(*kept::keep(files[0], "/long", *mark, std::string(26, 'y')), std::string(26, 'y'));
  EXPECT_EQ(kept_text(files[0], "/long"), "<none>");
  // Two texts of ten bytes fit; a third makes room by dropping the texts of another file.
  for (const std::string& file : files) {
    const auto m = kept::mark(file);
    ASSERT_TRUE(m);
    kept::keep(file, "/t", *m, ten);
    EXPECT_EQ(kept_text(file, "/t"), ten);
    EXPECT_LE(kept::bytes(), 25u);
  }
  EXPECT_EQ(kept::size(), 2u);
  EXPECT_EQ(kept::bytes(), 20u);
  // A text replaced under its key, a file forgotten and a stale text found give their bytes back.
  const auto m = kept::mark(files[2]);
  kept::keep(files[2], "/t", *m, "abc");
  EXPECT_EQ(kept::bytes(), 13u);
  kept::forget(files[2]);
  EXPECT_EQ(kept::bytes(), 10u);
  for (const std::string& file : files) fs::remove(file);
  for (const std::string& file : files) EXPECT_EQ(kept_text(file, "/t"), "<none>");
  EXPECT_EQ(kept::bytes(), 0u);
}

}  // namespace
}  // namespace trel::test
