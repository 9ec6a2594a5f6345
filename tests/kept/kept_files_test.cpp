// The store of kept per-file state over real database files, on both of its paths: with the
// folder watch vouching (a value is made once and given out until any change of its file), and
// where the watch cannot vouch (switched off, or its queue overflowed after the value was made:
// every request makes its value afresh). On both, every change of the file (in place with its times
// put back, twice within one tick, its schema changed in place, replaced by another file with the
// same times, removed) is seen by the next request. Readers that come while a value of the file's
// state is being made wait for that one build; a writer gets back the remakes of the values that
// readers asked for; the bounds hold in files, values and bytes; a write-ahead-log file is never
// kept.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kept/folder_watch.h"
#include "kept/kept_files.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
namespace kept = models::kept_files;

void set_max_x(const std::string& file, int value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  db.exec("UPDATE zone_bounds SET max_x = " + std::to_string(value) + " WHERE id = 1");
}

// What a build reads of `file`: zone 1's max_x and the number of columns of the zone table.
std::string read_file(const std::string& file) {
  if (!fs::exists(file)) return "<gone>";
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  const int max_x = db.execAndGet("SELECT max_x FROM zone_bounds WHERE id = 1").getInt();
  const int columns = db.execAndGet("SELECT count(*) FROM pragma_table_info('zone_bounds')").getInt();
  return std::to_string(max_x) + "/" + std::to_string(columns);
}

kept::Built built_text(std::string text) {
  auto value = std::make_shared<const std::string>(std::move(text));
  const std::size_t bytes = value->size();
  return {std::move(value), bytes};
}

// The value for `key` of `file` through the store, read from the file when made.
std::string value_of(const std::string& file, const std::string& key = "/bounds", kept::Remake remake = {}) {
  return *kept::get_as<std::string>(
      file, key, [&] { return built_text(read_file(file)); }, std::move(remake));
}

// A value of `text` through the store (whatever the file holds).
std::string keep_text(const std::string& file, const std::string& key, const std::string& text,
                      kept::Remake remake = {}, bool for_reader = true) {
  return *kept::get_as<std::string>(
      file, key, [&] { return built_text(text); }, std::move(remake), for_reader);
}

// The text kept for `key` of `file`, or "<none>".
std::string kept_text(const std::string& file, const std::string& key) {
  auto text = kept::find_as<std::string>(file, key);
  return text ? *text : "<none>";
}

// Whether the watch vouches for `file` as it is now, shown by a value of a key of its own kept for
// the file and found again; asked again until it does or the wait ends.
bool vouched_from_now(const std::string& file) {
  return eventually([&] {
    value_of(file, "/warm");
    return kept_text(file, "/warm") != "<none>";
  });
}

// The two paths of the store: the watch vouching, or unable to.
struct Path {
  const char* name;
  const char* folder_watch;  // FOLDER_WATCH
  bool overflow;             // the watch's queue overflows after each value is made
};

class KeptFilesTest : public ::testing::TestWithParam<Path> {
 protected:
  KeptFilesTest() : env("FOLDER_WATCH", GetParam().folder_watch) {}
  void TearDown() override {
    kept::clear();
    models::folder_watch::forget_all();
  }
  bool watch_on() const { return std::string(GetParam().folder_watch) == "1"; }
  bool vouching() const { return watch_on() && !GetParam().overflow; }
  // After a value was made: where the path says so, the watch loses its events.
  void after_made() const {
    if (GetParam().overflow) models::folder_watch::overflow_for_tests();
  }
  ScopedEnv env;
  NetworkDirs dirs;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, KeptFilesTest,
                         ::testing::Values(Path{"watch", "1", false}, Path{"no_watch", "0", false},
                                           Path{"overflow", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KeptFilesTest, EveryChangeOfTheFileIsSeenByTheNextRequest) {
  struct Case {
    std::string label;
    std::function<void(const NetworkDirs& dirs, const std::string& file)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"written with its times put back",
       [](const NetworkDirs&, const std::string& file) { keeping_file_times(file, [&] { set_max_x(file, 5); }); },
       "5/7"},
      {"written twice within one tick",
       [](const NetworkDirs&, const std::string& file) {
         keeping_file_times(file, [&] {
           set_max_x(file, 6);
           set_max_x(file, 7);
         });
       },
       "7/7"},
      {"its schema changed in place",
       [](const NetworkDirs&, const std::string& file) {
         keeping_file_times(file, [&] {
           SQLite::Database(file, SQLite::OPEN_READWRITE).exec("ALTER TABLE zone_bounds ADD COLUMN extra INTEGER");
         });
       },
       "1000000/8"},
      {"replaced by another file with the same times",
       [](const NetworkDirs& dirs, const std::string& file) {
         const std::string other = dirs.add_network("other");
         set_max_x(other, 8);
         replace_keeping_file_times(other, file);
       },
       "8/7"},
      {"removed", [](const NetworkDirs&, const std::string& file) { fs::remove(file); }, "<gone>"},
  };
  for (const Case& c : cases) {
    const std::string file = dirs.add_network("net");
    const std::uint64_t builds = kept::builds();
    EXPECT_EQ(value_of(file), "1000000/7") << c.label;
    after_made();
    EXPECT_EQ(value_of(file), "1000000/7") << c.label;
    // Made once while the watch vouches (it engages), at every request where it cannot.
    EXPECT_EQ(kept::builds() - builds, vouching() ? 1u : 2u) << c.label;
    after_made();
    c.change(dirs, file);
    EXPECT_EQ(value_of(file), c.expected) << c.label;
    // Kept again from the file as it is now wherever the watch runs.
    EXPECT_EQ(kept_text(file, "/bounds"), watch_on() && fs::exists(file) ? c.expected : "<none>") << c.label;
    fs::remove(file);
    kept::clear();
  }
}

// 32 readers right after a change: one build of the file's state, whose value every reader gets.
TEST_P(KeptFilesTest, ReadersOfOneFileStateWaitForItsOneBuild) {
  if (!vouching()) GTEST_SKIP() << "where the watch cannot vouch, each request reads for itself";
  const std::string file = dirs.add_network("shared");
  // The readers below must find the file's state vouched for from the first reader's mark on.
  ASSERT_TRUE(vouched_from_now(file));
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> builds{0};
  const auto build = [&] {
    if (builds.fetch_add(1) == 0) {
      started.set_value();
      released.wait();
    }
    return built_text(read_file(file));
  };
  std::vector<std::shared_ptr<const std::string>> got(32);
  std::vector<std::thread> readers;
  readers.emplace_back([&] { got[0] = kept::get_as<std::string>(file, "/big", build); });
  started.get_future().wait();  // the first reader's build runs: the others come meanwhile
  std::atomic<int> asked{0};
  for (std::size_t i = 1; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      ++asked;
      got[i] = kept::get_as<std::string>(file, "/big", build);
    });
  }
  ASSERT_TRUE(eventually([&] { return asked.load() == 31; }));
  release.set_value();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& value : got) EXPECT_EQ(value, got[0]);
}

// Readers that park on a running build return at once, holding no thread, and each is given the
// build's outcome at its end: its value, or its error.
TEST_P(KeptFilesTest, ReadersParkedOnABuildAreGivenItsOutcomeAtItsEnd) {
  if (!vouching()) GTEST_SKIP() << "where the watch cannot vouch, each request reads for itself";
  const std::string file = dirs.add_network("parked");
  ASSERT_TRUE(vouched_from_now(file));
  for (const bool fails : {false, true}) {
    const std::string key = fails ? "/fails" : "/made";
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    const auto build = [&]() -> kept::Built {
      started.set_value();
      released.wait();
      if (fails) throw std::runtime_error("the build failed");
      return built_text(read_file(file));
    };
    std::shared_ptr<const std::string> first;
    std::thread builder([&] {
      try {
        first = kept::get_as<std::string>(file, key, build);
      } catch (const std::runtime_error&) {
      }
    });
    started.get_future().wait();
    std::vector<std::string> outcomes;  // written on the builder's thread, read after its join
    const auto park = [&outcomes]() -> kept::Then {
      return [&outcomes](const std::shared_future<kept::Value>& done) {
        try {
          outcomes.push_back(*std::static_pointer_cast<const std::string>(done.get()));
        } catch (const std::runtime_error& e) {
          outcomes.push_back(e.what());
        }
      };
    };
    const std::uint64_t waits = kept::waits();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(kept::get(
                    file, key, []() { return kept::Built{}; }, {}, true, park),
                nullptr)
          << key;
    }
    EXPECT_EQ(kept::waits(), waits + 8) << key;
    EXPECT_TRUE(outcomes.empty()) << key;
    release.set_value();
    builder.join();
    const std::string expected = fails ? "the build failed" : *first;
    EXPECT_EQ(outcomes, std::vector<std::string>(8, expected)) << key;
  }
}

// A writer that changed the file gets the remakes of its stale values that were given to a reader
// since they were made: none while the values hold (they stay), none for a value made again that no
// reader asked for, and each once (the stale values go with them).
TEST_P(KeptFilesTest, AWriterGetsTheRemakesOfTheStaleValuesThatReadersAskedFor) {
  if (!vouching()) GTEST_SKIP() << "nothing is kept where the watch cannot vouch";
  const std::string file = dirs.add_network("remade");
  std::vector<std::string> ran;
  const auto remake_of = [&ran](const std::string& key) { return [&ran, key] { ran.push_back(key); }; };
  const auto run_remakes = [&] {
    ran.clear();
    for (const auto& remake : kept::remakes_after_change(file)) remake();
    return ran;
  };
  keep_text(file, "/roles", "roles", remake_of("/roles"));         // a reader's
  keep_text(file, "/streams", "s", remake_of("/streams"), false);  // made again, not asked for yet
  keep_text(file, "/bounds", "b");                                 // without a remake
  EXPECT_EQ(run_remakes(), std::vector<std::string>{});            // the values still hold
  EXPECT_EQ(kept_text(file, "/roles"), "roles");

  set_max_x(file, 9);
  EXPECT_EQ(run_remakes(), std::vector<std::string>{"/roles"});
  EXPECT_EQ(kept_text(file, "/roles"), "<none>");  // gone with their remakes
  EXPECT_EQ(run_remakes(), std::vector<std::string>{});

  // Made again by the writer: handed back again only once a reader was given it.
  keep_text(file, "/roles", "roles 2", remake_of("/roles"), false);
  keep_text(file, "/streams", "s 2", remake_of("/streams"), false);
  EXPECT_EQ(kept_text(file, "/streams"), "s 2");
  keeping_file_times(file, [&] { set_max_x(file, 10); });
  EXPECT_EQ(run_remakes(), std::vector<std::string>{"/streams"});
}

TEST_P(KeptFilesTest, NothingIsKeptOfAWriteAheadLogFileNorBeyondTheBounds) {
  const std::string wal = dirs.add_network("wal");
  { SQLite::Database(wal, SQLite::OPEN_READWRITE).exec("PRAGMA journal_mode=WAL"); }
  const std::uint64_t through = kept::read_throughs();
  keep_text(wal, "/k", "r");
  EXPECT_EQ(kept_text(wal, "/k"), "<none>");  // its commits need not change the main file
  EXPECT_EQ(kept::read_throughs(), through + 1);
  if (!vouching()) return;

  // The oldest value of a file goes first.
  const std::string plain = dirs.add_network("plain");
  for (std::size_t i = 0; i <= kept::MOST_KEPT_PER_FILE; ++i) {
    keep_text(plain, "/k" + std::to_string(i), "r" + std::to_string(i));
  }
  EXPECT_EQ(kept_text(plain, "/k0"), "<none>");
  EXPECT_EQ(kept_text(plain, "/k1"), "r1");
  EXPECT_EQ(kept_text(plain, "/k" + std::to_string(kept::MOST_KEPT_PER_FILE)),
            "r" + std::to_string(kept::MOST_KEPT_PER_FILE));

  // No file beyond KEPT_REPLY_FILES.
  kept::clear();
  ScopedEnv bound("KEPT_REPLY_FILES", "0");
  keep_text(plain, "/k", "r");
  EXPECT_EQ(kept_text(plain, "/k"), "<none>");
  EXPECT_EQ(kept::size(), 0u);
}

TEST_P(KeptFilesTest, TheKeptBytesStayWithinTheirBound) {
  if (!vouching()) GTEST_SKIP() << "nothing is kept where the watch cannot vouch";
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(dirs.add_network("b" + std::to_string(i)));
  ScopedEnv bound("KEPT_REPLY_BYTES", "25");
  const std::string ten(10, 'x');
  // A value larger than the bound is never kept, though it is given back.
  EXPECT_EQ(keep_text(files[0], "/long", std::string(26, 'y')), std::string(26, 'y'));
  EXPECT_EQ(kept_text(files[0], "/long"), "<none>");
  // Two values of ten bytes fit; a third makes room by dropping the values of another file.
  for (const std::string& file : files) {
    keep_text(file, "/t", ten);
    EXPECT_EQ(kept_text(file, "/t"), ten);
    EXPECT_LE(kept::bytes(), 25u);
  }
  EXPECT_EQ(kept::size(), 2u);
  EXPECT_EQ(kept::bytes(), 20u);
  // A file forgotten and stale values found give their bytes back.
  kept::forget(files[2]);
  EXPECT_EQ(kept::bytes(), 10u);
  for (const std::string& file : files) fs::remove(file);
  for (const std::string& file : files) EXPECT_EQ(kept_text(file, "/t"), "<none>");
  EXPECT_EQ(kept::bytes(), 0u);
}

}  // namespace
}  // namespace trel::test
