// The test harness itself: the namespace, redis-server, supervisord with the lumend stand-in.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

TEST(Harness, RunsInAPrivateNetworkNamespace) {
  // Only loopback exists here.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool has_lo = false;
  // The first two lines of /proc/net/dev are column headings. Counting them would give 3 for a
  // namespace holding only loopback.
  std::getline(dev, line);
  std::getline(dev, line);
  while (std::getline(dev, line)) {
    ++interfaces;
    if (line.find("lo:") != std::string::npos) has_lo = true;
  }
  EXPECT_TRUE(has_lo);
  EXPECT_EQ(interfaces, 1);
}

TEST(Harness, RedisAnswers) {
  auto& redis = shared_redis();
  EXPECT_EQ(redis.cli({"PING"}), "PONG\n");
  // Sets a key first, so that the 0 from EXISTS shows the flush removed something.
  redis.cli({"SET", "k", "v"});
  redis.flush_all();
  EXPECT_EQ(redis.cli({"EXISTS", "k"}), "0\n");
}

TEST(Harness, SupervisordRunsTheNetworkProgram) {
  Supervisord supervisor;
  ScratchDir dir;
  std::string network_file = dir.write("n.trel", "");
  // The unnamed stream is destroyed at the end of this statement, so the file is written out and
  // closed before update reads it.
  std::ofstream(supervisor.include_dir() + "/lumend-n.conf")
      << "[program:lumend-n]\ncommand=lumend -c " << network_file
      << "\nautostart=true\nstartsecs=1\nstopwaitsecs=5\nexitcodes=0\n";
  EXPECT_EQ(supervisor.ctl({"update"}).exit_code, 0);
  // With startsecs=1 the program stays in STARTING for about a second, and status exits 0 only
  // once it is RUNNING, hence the polling.
  EXPECT_TRUE(eventually(
      [&] {
        return supervisor.ctl({"status", "lumend-n"}).exit_code == 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << supervisor.ctl({"status"}).out;
  auto stop = supervisor.ctl({"stop", "lumend-n"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  // A stopped program makes status exit non-zero.
  EXPECT_NE(supervisor.ctl({"status", "lumend-n"}).exit_code, 0);
}

}  // namespace
}  // namespace trel::test
