// Network create, copy, rename and delete over REST when the network folder refuses writes: a
// read-only folder and a full disk (small file systems mounted in this test's own mount namespace,
// which the service binary started by the test shares). Each change answers its own 500 reply
// (a fixed opening followed by the error's text) or, where the change needs no room, succeeds; no
// change answers the generic 500 of the web framework. Where mounting is not permitted the binary
// reports a skip (exit 77).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/answers.h"
#include "support/network_db.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Fills the file system of `dir` until no byte more fits.
void fill(const std::string& dir) {
  std::ofstream out(dir + "/filler", std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  out.close();
  std::ofstream tail(dir + "/filler-tail", std::ios::binary);
  while (tail.put('x')) tail.flush();
}

class TrelnetsOnRefusingStorage : public ::testing::Test {
 protected:
  // A mount namespace of the test binary's own, taken before any thread or child exists.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "SKIPPED: mounting is not permitted here: %s\n", std::strerror(errno));
      std::fflush(stderr);
      std::_Exit(77);
    }
  }

  // The network folder on a tmpfs of `size`, holding networks "a" and "b".
  void mount_folder(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", dirs.network_dir().c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
        << std::strerror(errno);
    mounted = true;
    dirs.add_network("a");
    dirs.add_network("b");
  }
  void TearDown() override {
    if (mounted) ::umount2(dirs.network_dir().c_str(), MNT_DETACH);
  }

  NetworkDirs dirs;
  bool mounted = false;
};

struct Change {
  const char* what;
  const char* method;
  const char* path;
  Json body;
  const char* opening;  // the opening of the 500 reply
};

const std::vector<Change>& changes() {
  static const std::vector<Change> table = {
      {"create", "POST", "/trelnets", Json{{"name", "c"}}, "An error occurred while creating the TRELNet: "},
      {"copy", "POST", "/trelnets/a", Json{{"action", "copy"}, {"name", "c"}},
       "An error occurred while copying the TRELNet: "},
      {"rename", "PATCH", "/trelnets/a", Json{{"name", "c"}}, "An error occurred while renaming the TRELNet: "},
      {"delete", "DELETE", "/trelnets/b", nullptr, "An error occurred while deleting the TRELNet: "},
  };
  return table;
}

// The reply of a change that the storage refused: the change's own opening, then the error's text.
void expect_refused(const Answer& r, const Change& change, const std::string& error_text) {
  EXPECT_EQ(r.status, 500) << change.what << ": " << r.body.dump();
  ASSERT_TRUE(r.body.is_object()) << change.what;
  EXPECT_EQ(r.body.value("classification", -1), 1) << change.what << ": " << r.body.dump();
  const std::string message = r.body.value("message", "");
  EXPECT_EQ(message.rfind(change.opening, 0), 0u) << change.what << ": " << message;
  EXPECT_NE(message.find(error_text), std::string::npos) << change.what << ": " << message;
}

TEST_F(TrelnetsOnRefusingStorage, AReadOnlyFolderRefusesEveryChangeWithItsOwnReply) {
  mount_folder("8m");
  ASSERT_EQ(::mount(nullptr, dirs.network_dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ServiceProcess service(std::map<std::string, std::string>{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "1"}});
  for (const auto& change : changes()) {
    expect_refused(send(service, change.method, change.path, change.body), change, "Read-only file system");
  }
  // Nothing changed, and the networks are still listed and described.
  Answer listed = send(service, "GET", "/trelnets");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["trelnets"].size(), 2u) << listed.body.dump();
  EXPECT_EQ(send(service, "GET", "/trelnets/a").status, 200);
  EXPECT_EQ(send(service, "GET", "/trelnets/c").status, 404);
}

TEST_F(TrelnetsOnRefusingStorage, AFullDiskRefusesNewFilesWithTheirOwnReplyAndStillMovesAndRemoves) {
  mount_folder("2m");
  fill(dirs.network_dir());
  ServiceProcess service(std::map<std::string, std::string>{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "1"}});
  for (const auto& change : changes()) {
    Answer r = send(service, change.method, change.path, change.body);
    if (std::string(change.what) == "create" || std::string(change.what) == "copy") {
      // SQLite's text ("database or disk is full") or the system's ("No space left on device").
      EXPECT_EQ(r.status, 500) << change.what;
      expect_refused(r, change,
                     r.body.value("message", "").find("disk is full") != std::string::npos ? "database or disk is full"
                                                                                           : "No space left on device");
    } else {
      // A rename or delete needs no room.
      EXPECT_EQ(r.status, 200) << change.what << ": " << r.body.dump();
    }
  }
  // No temporary copy is left behind by the refused ones.
  for (const auto& entry : fs::directory_iterator(dirs.network_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(dirs.network_file("c")));  // the renamed "a"
  EXPECT_FALSE(fs::exists(dirs.network_file("b")));
}

}  // namespace
}  // namespace trel::test
