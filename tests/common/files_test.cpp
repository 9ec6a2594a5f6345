// The whole-file helpers on real files in a scratch folder: what a missing file throws, a replace
// that keeps the mode and leaves nothing beside it, a fixed temporary name that is never written
// through, and a link into place that never replaces.
#include "common/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace trel::files {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Masks off the file type bits, so the result compares directly with a mode such as 0640. If stat
// fails, the expectation is recorded and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, ReadsAWholeFileAndThrowsTheCallersErrorWhenItIsMissing) {
  ScratchDir dir;
  // The length 17 is needed because the text holds a NUL: 9 bytes through the newline, the NUL,
  // six letters and 0xff. Without it the string would end after the newline.
  const std::string text("line one\n\0binary\xff", 17);
  EXPECT_EQ(read_whole_file(dir.write("a.txt", text)), text);
  const std::string missing = dir.path() + "/missing.txt";
  EXPECT_THROW(read_whole_file(missing, WhenMissing::NotFound), NotFound);
  try {
    read_whole_file(missing);
    FAIL() << "a missing file was read";
  } catch (const NotFound&) {
    // This handler comes first because handlers are tried in order: a NotFound that is also an
    // Error would otherwise be accepted by the next one.
    FAIL() << "NotFound where the caller asked for Error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + missing + ": " + errno_text(ENOENT));
  }
}

TEST(Files, ReplaceKeepsTheModeAndLeavesNothingBesideIt) {
  ScratchDir dir;
  const std::string path = dir.write("program.conf", "old");
  // 0640 differs from the 0644 a fresh file gets below, so a replace that applied its default mode
  // would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  replace_file(path, {"new ", "text"});
  EXPECT_EQ(test::read_file(path), "new text");
  EXPECT_EQ(mode_of(path), 0640u);
  const std::string fresh = dir.path() + "/fresh.conf";
  replace_file(fresh, {"made"});
  EXPECT_EQ(test::read_file(fresh), "made");
  EXPECT_EQ(mode_of(fresh), 0644u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Directory order is unspecified, hence the sort. The exact list also catches a leftover
  // temporary file, which would be a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.conf", "program.conf"}));
}

TEST(Files, AFixedTemporaryNameIsNeverWrittenThrough) {
  ScratchDir dir;
  const std::string outside = dir.write("outside.txt", "untouched");
  const std::string temporary = dir.path() + "/snapshot.tmp";
  // If the temporary name were opened through this link, the bytes would land in outside.txt.
  fs::create_symlink(outside, temporary);
  const std::string path = dir.path() + "/snapshot";
  EXPECT_THROW(replace_file(path, {"bytes"}, temporary), Error);
  EXPECT_EQ(test::read_file(outside), "untouched");
  EXPECT_FALSE(fs::exists(path));
  // Removes the link itself, not its target, which frees the name for the second attempt.
  fs::remove(temporary);
  replace_file(path, {"bytes"}, temporary);
  EXPECT_EQ(test::read_file(path), "bytes");
  // symlink_status does not follow links, so even a dangling link would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

TEST(Files, LinkIntoPlaceNeverReplaces) {
  ScratchDir dir;
  const std::string taken = dir.write("taken.db", "first");
  {
    auto file = TempFile::beside(taken);
    file.write_all("second");
    file.close_synced();
    EXPECT_FALSE(link_into_place(file, taken));
  }
  EXPECT_EQ(test::read_file(taken), "first");
  const std::string free_path = dir.path() + "/free.db";
  std::string temporary;
  {
    auto file = TempFile::beside(free_path);
    // Copied out because the TempFile is gone by the time the name is checked.
    temporary = file.path();
    file.write_all("third");
    file.close_synced();
    EXPECT_TRUE(link_into_place(file, free_path));
  }
  EXPECT_EQ(test::read_file(free_path), "third");
  EXPECT_FALSE(fs::exists(temporary)) << "the temporary name is removed once linked";
}

}  // namespace
}  // namespace trel::files
