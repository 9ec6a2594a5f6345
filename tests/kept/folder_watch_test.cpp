// The network folder's change notification against real files: a mark vouches for a file exactly
// until something changes it, whichever way (in place by another process, with its times put
// back, within one timestamp tick, through a hard link from another folder, replaced by a rename,
// deleted, its status changed), and nothing is vouched for after an overflowed queue, a moved
// folder or where no watch can see (a symbolic link, past the bound of watched files, switched off).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kept/folder_watch.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
namespace watch = models::folder_watch;

// Writes `text` at the start of `path` from a child process (another process than this one).
void write_from_another_process(const std::string& path, const std::string& text) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool written = fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class FolderWatchTest : public ::testing::Test {
 protected:
  FolderWatchTest() : env("TREL_NETWORK_EXT", ".trel") {
    watch::forget_all();
    folder = dir.sub("networks");
    elsewhere = dir.sub("elsewhere");
  }
  ~FolderWatchTest() override { watch::forget_all(); }
  std::string file(const std::string& name) const { return folder + "/" + name + ".trel"; }
  std::string make(const std::string& name, const std::string& text = "first") const {
    std::ofstream(file(name)) << text;
    return file(name);
  }
  watch::Mark tracked(const std::string& name) const { return watch::track(watch::of(folder), name + ".trel"); }

  ScratchDir dir;
  ScopedEnv env;
  std::string folder;
  std::string elsewhere;
};

TEST_F(FolderWatchTest, AMarkVouchesForItsFileUntilAnyChangeOfIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"written in place by another process", [](const std::string& p) { write_from_another_process(p, "other"); }},
      {"written with its times put back",
       [](const std::string& p) { keeping_file_times(p, [&] { write_from_another_process(p, "third"); }); }},
      {"written through a hard link from another folder",
       [&](const std::string&) { write_from_another_process(elsewhere + "/link", "linked"); }},
      {"replaced by a rename",
       [&](const std::string& p) {
         const std::string other = elsewhere + "/other.trel";
         std::ofstream(other) << "first";
         replace_keeping_file_times(other, p);
       }},
      {"deleted", [](const std::string& p) { fs::remove(p); }},
      {"its mode changed", [](const std::string& p) { fs::permissions(p, fs::perms::owner_read); }},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 0); }},
  };
  for (const Case& c : cases) {
    const std::string path = make("net");
    fs::permissions(path, fs::perms::owner_all);
    // Every file has a second name in another folder, made before the mark.
    fs::remove(elsewhere + "/link");
    fs::create_hard_link(path, elsewhere + "/link");
    const watch::Mark mark = tracked("net");
    ASSERT_TRUE(mark) << c.what;
    EXPECT_TRUE(watch::unchanged(mark, "net.trel")) << c.what;
    EXPECT_TRUE(watch::nothing_changed(watch::mark_now(folder))) << c.what;
    const watch::Mark folder_mark = watch::mark_now(folder);
    c.change(path);
    EXPECT_FALSE(watch::unchanged(mark, "net.trel")) << c.what;
    EXPECT_FALSE(watch::nothing_changed(folder_mark)) << c.what;
    // A mark taken after the change vouches again while nothing more happens.
    if (fs::exists(path)) {
      const watch::Mark again = tracked("net");
      EXPECT_TRUE(watch::unchanged(again, "net.trel")) << c.what;
      // Within the same timestamp tick, a second change is seen as the first.
      write_from_another_process(path, "again");
      EXPECT_FALSE(watch::unchanged(again, "net.trel")) << c.what;
    }
    fs::remove(path);
  }
}

TEST_F(FolderWatchTest, NamesThatComeAndGoLeaveNothingKeptAndOldMarksVouchForNothing) {
  const std::string kept_path = make("kept");
  const watch::Mark kept = tracked("kept");
  ASSERT_TRUE(kept);
  // Networks made and deleted under ever new names, some tracked while they existed.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "gone" + std::to_string(i);
    make(name);
    if (i % 2 == 0) {
      ASSERT_TRUE(tracked(name));
    }
    fs::remove(file(name));
  }
  const watch::Mark now = watch::mark_now(folder);
  ASSERT_TRUE(now);
  EXPECT_LE(watch::names_kept(now), 2u);
  EXPECT_TRUE(watch::unchanged(kept, "kept.trel"));
  // A name made again: the mark of its first file vouches for nothing, the new one does.
  make("again");
  const watch::Mark first = tracked("again");
  fs::remove(file("again"));
  make("again", "second");
  const watch::Mark second = tracked("again");
  ASSERT_TRUE(second);
  EXPECT_FALSE(watch::unchanged(first, "again.trel"));
  EXPECT_TRUE(watch::unchanged(second, "again.trel"));
  write_from_another_process(kept_path, "changed");
  EXPECT_FALSE(watch::unchanged(kept, "kept.trel"));
}

TEST_F(FolderWatchTest, OnlyNamesWithTheExtensionChangeTheFoldersNamesAndOtherFilesLeaveAMarkAlone) {
  make("one");
  make("two");
  const watch::Mark one = tracked("one");
  const watch::Mark names = watch::mark_now(folder);
  // What a database's commit makes beside it: a journal created, written and removed.
  std::ofstream(folder + "/two.trel-journal") << "journal";
  fs::remove(folder + "/two.trel-journal");
  write_from_another_process(file("two"), "two's change");  // not tracked: a name event only when made
  EXPECT_TRUE(watch::names_unchanged(names));
  EXPECT_TRUE(watch::unchanged(one, "one.trel"));
  make("three");
  EXPECT_FALSE(watch::names_unchanged(names));
  EXPECT_FALSE(watch::nothing_changed(names));
  EXPECT_TRUE(watch::unchanged(one, "one.trel"));
  const watch::Mark later = watch::mark_now(folder);
  fs::rename(file("three"), file("four"));
  EXPECT_FALSE(watch::names_unchanged(later));
}

// What changed since a list's mark is told by name, each changed file once, with a mark at which
// the others still hold; not when a name changed, nor once the watch has forgotten changes since.
TEST_F(FolderWatchTest, TheFilesChangedSinceAMarkAreToldByName) {
  for (const char* name : {"one", "two", "three", "four"}) {
    make(name);
    ASSERT_TRUE(tracked(name));
  }
  const watch::Mark mark = watch::mark_now(folder);
  auto none = watch::changed_since(mark);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
  write_from_another_process(file("two"), "changed");
  keeping_file_times(file("four"), [&] { write_from_another_process(file("four"), "changed"); });
  write_from_another_process(file("two"), "again");  // within the tick of the first
  auto changes = watch::changed_since(mark);
  ASSERT_TRUE(changes);
  std::sort(changes->files.begin(), changes->files.end());
  EXPECT_EQ(changes->files, (std::vector<std::string>{"four.trel", "two.trel"}));
  // From the mark the changes were told at, nothing more changed until the next write.
  ASSERT_TRUE(changes->now);
  EXPECT_TRUE(watch::nothing_changed(changes->now));
  write_from_another_process(file("one"), "changed");
  auto later = watch::changed_since(changes->now);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->files, std::vector<std::string>{"one.trel"});
  {
    // Past the remembered changes, they cannot be told (each changed file is told by itself).
    ScopedEnv bound("FOLDER_WATCH_RECENT_CHANGES", "2");
    const watch::Mark before = watch::mark_now(folder);
    for (const char* name : {"one", "two", "three"}) write_from_another_process(file(name), "bound");
    EXPECT_FALSE(watch::changed_since(before));
    const watch::Mark after = watch::mark_now(folder);
    write_from_another_process(file("one"), "bound again");
    ASSERT_TRUE(watch::changed_since(after));
  }
  const watch::Mark names = watch::mark_now(folder);
  make("five");
  EXPECT_FALSE(watch::changed_since(names));
}

// More distinct events in `folder` than the kernel queues (max_queued_events) before anyone drains
// them: the queue overflows, and every event after it is lost.
void overflow_queue(const std::string& folder) {
  const long queued = [] {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    long value = 16384;
    limit >> value;
    return value;
  }();
  for (long i = 0; i < queued / 2 + 16; ++i) {
    const std::string name = folder + "/f" + std::to_string(i) + ".x";
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::unlink(name.c_str());
  }
}

TEST_F(FolderWatchTest, NothingIsVouchedForAfterAnOverflowOrAMovedFolder) {
  make("kept");
  const watch::Mark mark = tracked("kept");
  ASSERT_TRUE(mark);
  overflow_queue(folder);
  EXPECT_FALSE(watch::unchanged(mark, "kept.trel"));
  const watch::Mark after = tracked("kept");
  ASSERT_TRUE(after);
  EXPECT_TRUE(watch::unchanged(after, "kept.trel"));
  // The folder moved away and another one put at its path: the old watch vouches for nothing, and
  // the path gets a watch of its own.
  fs::rename(folder, dir.path() + "/moved");
  fs::create_directory(folder);
  make("kept");
  EXPECT_FALSE(watch::unchanged(after, "kept.trel"));
  EXPECT_FALSE(watch::nothing_changed(watch::Mark{after.watch, after.seq}));
  const watch::Mark fresh = tracked("kept");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.watch, after.watch);
  EXPECT_TRUE(watch::unchanged(fresh, "kept.trel"));
}

// Names replaced while the queue was full raise no event: after the overflow, a name is watched on
// the file it has when it is tracked again, never on the one it had before.
TEST_F(FolderWatchTest, ANameReplacedWhileTheQueueOverflowedIsWatchedOnItsNewFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> lose;
  };
  const std::vector<Case> cases = {
      {"the kernel's queue overflowed", overflow_queue},
      {"an overflow injected", [](const std::string&) { watch::overflow_for_tests(); }},
  };
  for (const Case& c : cases) {
    watch::forget_all();
    const std::string v = make("v", "old v");
    make("x", "old x");
    const watch::Mark v_mark = tracked("v");
    const watch::Mark x_mark = tracked("x");
    ASSERT_TRUE(v_mark && x_mark) << c.what;
    c.lose(folder);
    // Lost with the queue (a real overflow) or after it (the injected one): v deleted, x renamed to v.
    fs::remove(v);
    fs::rename(file("x"), v);
    EXPECT_FALSE(watch::unchanged(v_mark, "v.trel")) << c.what;
    EXPECT_FALSE(watch::nothing_changed(watch::Mark{v_mark.watch, v_mark.seq})) << c.what;
    const watch::Mark again = tracked("v");
    ASSERT_TRUE(again) << c.what;
    EXPECT_TRUE(watch::unchanged(again, "v.trel")) << c.what;
    // The file that now has the name v is the one watched for it.
    write_from_another_process(v, "new v");
    EXPECT_FALSE(watch::unchanged(again, "v.trel")) << c.what;
    EXPECT_FALSE(watch::unchanged(x_mark, "x.trel")) << c.what;
    fs::remove(v);
  }
}

// The folder's path names another folder after any change on the way to it: the watch of the old
// folder vouches for nothing (the list, the descriptions and the kept connections read through),
// and the path gets a watch of its own. A change beside the way leaves the marks alone.
TEST_F(FolderWatchTest, AChangeOnTheWayToTheFolderIsSeenAndOneBesideItIsNot) {
  struct Case {
    const char* what;
    // Changes what `top` + "/a/b/networks" names; true when it now names another folder.
    std::function<bool(const std::string& top)> change;
  };
  const auto another_at = [](const std::string& path) {
    fs::create_directories(path);
    std::ofstream(path + "/kept.trel") << "other";
  };
  const std::vector<Case> cases = {
      {"the folder moved and another made at its path",
       [&](const std::string& top) {
         fs::rename(top + "/a/b/networks", top + "/a/b/moved");
         another_at(top + "/a/b/networks");
         return true;
       }},
      {"its parent moved and another made at its path",
       [&](const std::string& top) {
         fs::rename(top + "/a/b", top + "/a/moved");
         another_at(top + "/a/b/networks");
         return true;
       }},
      {"a folder further up moved and another made at its path",
       [&](const std::string& top) {
         fs::rename(top + "/a", top + "/moved");
         another_at(top + "/a/b/networks");
         return true;
       }},
      {"its parent moved and a symbolic link to another made at its path",
       [&](const std::string& top) {
         fs::rename(top + "/a/b", top + "/a/moved");
         another_at(top + "/elsewhere/networks");
         fs::create_directory_symlink(top + "/elsewhere", top + "/a/b");
         return true;
       }},
      {"a folder made beside its parent, and a file beside the folder",
       [&](const std::string& top) {
         fs::create_directory(top + "/a/c");
         std::ofstream(top + "/a/b/beside") << "x";
         fs::remove(top + "/a/b/beside");
         return false;
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string top = dir.sub("path" + std::to_string(i++));
    const std::string networks = top + "/a/b/networks";
    fs::create_directories(networks);
    std::ofstream(networks + "/kept.trel") << "first";
    const watch::Mark mark = watch::track(watch::of(networks), "kept.trel");
    const watch::Mark folder_mark = watch::mark_now(networks);
    ASSERT_TRUE(mark && folder_mark) << c.what;
    EXPECT_TRUE(watch::watches_path(folder_mark)) << c.what;
    EXPECT_TRUE(watch::nothing_changed(folder_mark)) << c.what;
    const bool moved = c.change(top);
    EXPECT_EQ(watch::nothing_changed(folder_mark), !moved) << c.what;
    EXPECT_EQ(watch::names_unchanged(folder_mark), !moved) << c.what;
    EXPECT_EQ(watch::changed_since(folder_mark).has_value(), !moved) << c.what;
    EXPECT_EQ(watch::unchanged_path(mark, networks + "/kept.trel"), !moved) << c.what;
    EXPECT_EQ(watch::unchanged(mark, "kept.trel"), !moved) << c.what;
    if (moved) {
      const watch::Mark fresh = watch::mark_now(networks);
      ASSERT_TRUE(fresh) << c.what;
      EXPECT_NE(fresh.watch, folder_mark.watch) << c.what;
      EXPECT_TRUE(watch::nothing_changed(fresh)) << c.what;
    }
  }
}

// A file system mounted over the folder, and one mounted over a folder on the way to it, in a
// mount namespace of a child process of its own (where this process may make one).
TEST_F(FolderWatchTest, AFileSystemMountedOnTheWayToTheFolderIsSeen) {
  for (const char* over : {"networks", ""}) {
    const std::string top = dir.sub(std::string("mounted_") + (*over ? over : "parent"));
    const std::string networks = top + "/networks";
    fs::create_directories(networks);
    std::ofstream(networks + "/kept.trel") << "first";
    const pid_t child = ::fork();
    if (child == 0) {
      // Codes: 0 seen, 1 not seen, 2 vouched for nothing before, 77 no mount namespace here.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(77);
      }
      const watch::Mark mark = watch::mark_now(networks);
      if (!mark || !watch::watches_path(mark) || !watch::nothing_changed(mark)) ::_exit(2);
      const std::string target = *over ? networks : top;
      if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
      ::_exit(watch::nothing_changed(mark) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own for a child here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "mounted over " << (*over ? over : "its parent");
  }
}

TEST_F(FolderWatchTest, NoMarkWhereNoWatchCanSee) {
  make("target");
  fs::create_symlink(file("target"), file("linked"));
  EXPECT_FALSE(tracked("linked"));  // its target may be replaced where no watch of ours looks
  EXPECT_FALSE(tracked("missing"));
  {
    ScopedEnv bound("FOLDER_WATCH_FILES", "1");
    make("first");
    make("second");
    EXPECT_TRUE(tracked("first"));
    EXPECT_FALSE(tracked("second"));
    EXPECT_TRUE(tracked("first"));  // already tracked
  }
  ScopedEnv off("FOLDER_WATCH", "0");
  EXPECT_EQ(watch::of(folder), nullptr);
  EXPECT_FALSE(watch::mark_now(folder));
}

}  // namespace
}  // namespace trel::test
