// The network settings cache over real network databases: a kept reading is used exactly while
// the file is unchanged, and any write by another connection (same size and modification time
// included), a replaced file, a write-ahead-log file or a vanished file is seen at once.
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
#include "db.h"
#include "models/folder_watch.h"
#include "models/network_settings_cache.h"
#include "support/network_db.h"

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

class NetworkSettingsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache::clear(); }
  NetworkDirs dirs;
};

TEST_F(NetworkSettingsCacheTest, AnUnchangedFileIsNotReadAgain) {
  add_network_with_mode(dirs, "kept", "mt");
  auto first = cache::get("kept");
  EXPECT_EQ(cache::get("kept"), first);
  ASSERT_TRUE(first->find("run_mode"));
  EXPECT_EQ(first->find("run_mode")->value_text(), "mt");
  EXPECT_FALSE(first->find("static_server_id"));
}

TEST_F(NetworkSettingsCacheTest, AWriteWithTheSameSizeAndModificationTimeIsSeenAtOnce) {
  const std::string file = add_network_with_mode(dirs, "same", "aa");
  EXPECT_EQ(run_mode_of("same"), "aa");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The modification time put back to the very nanosecond: only the change counter (and the
  // status-change time) tell.
  test::keeping_file_times(file, [&] { set_run_mode(file, "bb"); });
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(run_mode_of("same"), "bb");
}

// Where the folder's change notification can see the file, a kept reading is vouched for by it
// (not by the file's status and the settle margin), right after the file changed too.
TEST_F(NetworkSettingsCacheTest, TheFolderWatchVouchesForAReadingFromTheMomentItIsRead) {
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

TEST_F(NetworkSettingsCacheTest, ASettledFileIsStillSeenToChangeAtOnce) {
  const std::string file = add_network_with_mode(dirs, "settled", "aa");
  // Old enough that its status alone validates it.
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  auto first = cache::get("settled");
  EXPECT_EQ(cache::get("settled"), first);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  set_run_mode(file, "bb");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(run_mode_of("settled"), "bb");
  // A file put in its place, with the old times, is another file.
  const std::string other = add_network_with_mode(dirs, "other", "cc");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);
  EXPECT_EQ(run_mode_of("settled"), "cc");
}

TEST_F(NetworkSettingsCacheTest, EachKindOfChangeIsSeen) {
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
    EXPECT_EQ(run_mode_of("net"), "first") << c.label;
    c.change(dirs, file);
    EXPECT_EQ(run_mode_of("net"), c.expected) << c.label;
    EXPECT_EQ(run_mode_of("net"), c.expected) << c.label;
    fs::remove(file);
  }
}

// POSIX record locks belong to the process and the file: closing any descriptor of the file would
// release the locks of every connection of this process on it, and let another process write
// into a transaction under way.
TEST_F(NetworkSettingsCacheTest, LookingAtAFileKeepsTheLocksOfThisProcessOnIt) {
  const std::string file = add_network_with_mode(dirs, "locked", "aa");
  SQLite::Database writer(file, SQLite::OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(another_process_could_write(file));
  EXPECT_EQ(run_mode_of("locked"), "aa");  // read afresh
  EXPECT_EQ(run_mode_of("locked"), "aa");  // the kept reading, its file looked at again
  EXPECT_FALSE(another_process_could_write(file));
  writer.exec("ROLLBACK");
}

TEST_F(NetworkSettingsCacheTest, AWriteAheadLogFileIsReadEveryTime) {
  const std::string file = add_network_with_mode(dirs, "wal", "one");
  SQLite::Database writer(file, SQLite::OPEN_READWRITE);
  writer.exec("PRAGMA journal_mode=WAL");
  EXPECT_EQ(run_mode_of("wal"), "one");
  auto first = cache::get("wal");
  EXPECT_NE(cache::get("wal"), first);
  // A commit that only reaches the log, not the main file.
  writer.exec("UPDATE settings SET value = 'two' WHERE key = 'run_mode'");
  EXPECT_EQ(run_mode_of("wal"), "two");
}

TEST_F(NetworkSettingsCacheTest, AVanishedFileIsNotFoundAndTheCallersBindingStays) {
  const std::string file = add_network_with_mode(dirs, "gone", "mt");
  add_network_with_mode(dirs, "bound", "mt");
  EXPECT_EQ(run_mode_of("gone"), "mt");
  fs::remove(file);
  db::ScopedSession session("bound");
  EXPECT_THROW(cache::get("gone"), NotFound);
  EXPECT_EQ(db::session().path(), dirs.network_file("bound"));
  add_network_with_mode(dirs, "gone", "back");
  EXPECT_EQ(run_mode_of("gone"), "back");
  EXPECT_EQ(db::session().path(), dirs.network_file("bound"));
}

TEST_F(NetworkSettingsCacheTest, ManyThreadsReadWhileAnotherConnectionWrites) {
  const std::string file = add_network_with_mode(dirs, "busy", "v0");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        try {
          const std::string mode = run_mode_of("busy");
          if (mode.size() < 2 || mode[0] != 'v') ++bad;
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
  EXPECT_EQ(run_mode_of("busy"), "v50");
}

}  // namespace
}  // namespace trel::test
