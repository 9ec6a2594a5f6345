// The network settings readings over real network databases, with the folder watch vouching and
// unable to (switched off, or its queue overflowed after each reading): a kept reading is used
// exactly while the watch vouches for the file, and any write by another connection (same size
// and modification time included), a replaced file, a write-ahead-log file or a vanished file is
// seen at once on both paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "kept/folder_watch.h"
#include "kept/kept_files.h"
#include "models/network_settings_cache.h"
#include "platform/db.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
namespace cache = models::network_settings_cache;

std::string run_mode_of(const std::string& name) {
  auto row = cache::get(name)->find("run_mode");
  return row ? row->value_text() : "<none>";
}

void set_run_mode(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  SQLite::Statement st(db, "UPDATE settings SET value = ? WHERE key = 'run_mode'");
  st.bind(1, value);
  st.exec();
}

std::string add_network_with_mode(const NetworkDirs& dirs, const std::string& name, const std::string& mode) {
  const std::string file = dirs.add_network(name);
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Statement st(
      db, "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', ?)");
  st.bind(1, mode);
  st.exec();
  return file;
}

// Whether another process could take the write lock of the SQLite database `file` now (the lock
// byte that a writing connection holds).
bool another_process_could_write(const std::string& file) {
  constexpr off_t RESERVED_BYTE = 0x40000001;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = RESERVED_BYTE;
    lock.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two paths: the watch vouching, or unable to.
struct Path {
  const char* name;
  const char* folder_watch;  // FOLDER_WATCH
  bool overflow;             // the watch's queue overflows after each reading
};

class NetworkSettingsCacheTest : public ::testing::TestWithParam<Path> {
 protected:
  NetworkSettingsCacheTest() : env("FOLDER_WATCH", GetParam().folder_watch) {}
  void SetUp() override { models::kept_files::clear(); }
  void TearDown() override { models::folder_watch::forget_all(); }
  bool vouching() const { return std::string(GetParam().folder_watch) == "1" && !GetParam().overflow; }
  // The run mode of network `name` now; where the path says so, the watch loses its events after.
  std::string mode(const std::string& name) const {
    const std::string mode = run_mode_of(name);
    if (GetParam().overflow) models::folder_watch::overflow_for_tests();
    return mode;
  }
  ScopedEnv env;
  NetworkDirs dirs;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, NetworkSettingsCacheTest,
                         ::testing::Values(Path{"watch", "1", false}, Path{"no_watch", "0", false},
                                           Path{"overflow", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NetworkSettingsCacheTest, AnUnchangedFileIsReadOnceWhileTheWatchVouchesAndAtEachRequestOtherwise) {
  add_network_with_mode(dirs, "kept", "mt");
  const auto through = models::kept_files::read_throughs();
  auto first = cache::get("kept");
  if (GetParam().overflow) models::folder_watch::overflow_for_tests();
  if (vouching()) {
    EXPECT_EQ(cache::get("kept"), first);
    EXPECT_EQ(models::kept_files::read_throughs(), through);
  } else {
    EXPECT_NE(cache::get("kept"), first);
  }
  if (std::string(GetParam().folder_watch) == "0") {
    EXPECT_EQ(models::kept_files::read_throughs(), through + 2);
  }
  ASSERT_TRUE(first->find("run_mode"));
  EXPECT_EQ(first->find("run_mode")->value_text(), "mt");
  EXPECT_FALSE(first->find("static_server_id"));
}

TEST_P(NetworkSettingsCacheTest, AWriteWithTheSameSizeAndModificationTimeIsSeenAtOnce) {
  const std::string file = add_network_with_mode(dirs, "same", "aa");
  EXPECT_EQ(mode("same"), "aa");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The modification time put back to the very nanosecond.
  test::keeping_file_times(file, [&] { set_run_mode(file, "bb"); });
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(mode("same"), "bb");
}

// Where the folder's change notification can see the file, a kept reading is vouched for by it
// right after the file changed too.
TEST_P(NetworkSettingsCacheTest, TheFolderWatchVouchesForAReadingFromTheMomentItIsRead) {
  if (!vouching()) GTEST_SKIP() << "the watch cannot vouch on this path";
  const std::string file = add_network_with_mode(dirs, "watched", "aa");
  auto first = cache::get("watched");
  const auto vouched = models::folder_watch::vouched();
  EXPECT_EQ(cache::get("watched"), first);
  EXPECT_GT(models::folder_watch::vouched(), vouched);
  test::keeping_file_times(file, [&] { set_run_mode(file, "bb"); });
  auto second = cache::get("watched");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->find("run_mode")->value_text(), "bb");
  const auto later = models::folder_watch::vouched();
  EXPECT_EQ(cache::get("watched"), second);
  EXPECT_GT(models::folder_watch::vouched(), later);
}

TEST_P(NetworkSettingsCacheTest, AnOldFileIsStillSeenToChangeAtOnce) {
  const std::string file = add_network_with_mode(dirs, "old", "aa");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const timespec old_times[2] = {{before.st_atim.tv_sec - 3600, 0}, {before.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  EXPECT_EQ(mode("old"), "aa");
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  set_run_mode(file, "bb");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(mode("old"), "bb");
  // A file put in its place, with the old times, is another file.
  const std::string other = add_network_with_mode(dirs, "other", "cc");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);
  EXPECT_EQ(mode("old"), "cc");
}

TEST_P(NetworkSettingsCacheTest, EachKindOfChangeIsSeen) {
  struct Case {
    std::string label;
    void (*change)(const NetworkDirs& dirs, const std::string& file);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"value written", [](const NetworkDirs&, const std::string& file) { set_run_mode(file, "changed"); }, "changed"},
      {"file replaced by another",
       [](const NetworkDirs& dirs, const std::string& file) {
         const std::string other = add_network_with_mode(dirs, "other", "other");
         fs::rename(other, file);
       },
       "other"},
      {"row removed",
       [](const NetworkDirs&, const std::string& file) {
         SQLite::Database(file, SQLite::OPEN_READWRITE).exec("DELETE FROM settings WHERE key = 'run_mode'");
       },
       "<none>"},
  };
  for (const Case& c : cases) {
    const std::string file = add_network_with_mode(dirs, "net", "first");
    EXPECT_EQ(mode("net"), "first") << c.label;
    c.change(dirs, file);
    EXPECT_EQ(mode("net"), c.expected) << c.label;
    EXPECT_EQ(mode("net"), c.expected) << c.label;
    fs::remove(file);
  }
}

// POSIX record locks belong to the process and the file: closing any descriptor of the file would
// release the locks of every connection of this process on it, and let another process write
// into a transaction under way.
TEST_P(NetworkSettingsCacheTest, LookingAtAFileKeepsTheLocksOfThisProcessOnIt) {
  const std::string file = add_network_with_mode(dirs, "locked", "aa");
  SQLite::Database writer(file, SQLite::OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(another_process_could_write(file));
  EXPECT_EQ(run_mode_of("locked"), "aa");  // read afresh
  EXPECT_EQ(run_mode_of("locked"), "aa");  // the kept reading, its file looked at again
  EXPECT_FALSE(another_process_could_write(file));
  writer.exec("ROLLBACK");
}

TEST_P(NetworkSettingsCacheTest, AWriteAheadLogFileIsReadEveryTime) {
  const std::string file = add_network_with_mode(dirs, "wal", "one");
  SQLite::Database writer(file, SQLite::OPEN_READWRITE);
  writer.exec("PRAGMA journal_mode=WAL");
  EXPECT_EQ(mode("wal"), "one");
  auto first = cache::get("wal");
  EXPECT_NE(cache::get("wal"), first);
  // A commit that only reaches the log, not the main file.
  writer.exec("UPDATE settings SET value = 'two' WHERE key = 'run_mode'");
  EXPECT_EQ(mode("wal"), "two");
}

TEST_P(NetworkSettingsCacheTest, AVanishedFileIsNotFoundAndTheCallersBindingStays) {
  const std::string file = add_network_with_mode(dirs, "gone", "mt");
  add_network_with_mode(dirs, "bound", "mt");
  EXPECT_EQ(mode("gone"), "mt");
  fs::remove(file);
  db::ScopedSession session("bound");
  EXPECT_THROW(cache::get("gone"), NotFound);
  EXPECT_EQ(db::session().path(), dirs.network_file("bound"));
  add_network_with_mode(dirs, "gone", "back");
  EXPECT_EQ(mode("gone"), "back");
  EXPECT_EQ(db::session().path(), dirs.network_file("bound"));
}

TEST_P(NetworkSettingsCacheTest, ManyThreadsReadWhileAnotherConnectionWrites) {
  const std::string file = add_network_with_mode(dirs, "busy", "v0");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        try {
          const std::string now = run_mode_of("busy");
          if (now.size() < 2 || now[0] != 'v') ++bad;
        } catch (const std::exception&) {
          ++bad;
        }
      }
    });
  }
  for (int i = 1; i <= 50; ++i) set_run_mode(file, "v" + std::to_string(i));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mode("busy"), "v50");
}

}  // namespace
}  // namespace trel::test
