// The real service under 1000 slowloris connections (a header byte now and then, never a whole
// head) and 10000 idle ones, all held open: a probe, on fresh connections and on one kept alive,
// still gets every reply. The deadline of each reply is generous (a lock-out shows as no reply at
// all); how fast the replies come under load is measured by bench/rest_vs_nginx.sh.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/raw_http.h"
#include "support/network_db.h"
#include "support/servers.h"

namespace trel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSlow = 1000;
constexpr int kIdle = 10000;
constexpr auto kProbeTime = 10s;
constexpr auto kReplyDeadline = 10s;

// Lifts the descriptor limit of this process (and of the service it starts) to `wanted`.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(TransportUnderLoad, AProbeIsServedWhileSlowAndIdleConnectionsAreHeld) {
  if (!raise_descriptor_limit(kSlow + kIdle + 512)) GTEST_SKIP() << "the descriptor limit is too low";
  NetworkDirs networks;
  // Deadlines far beyond the test, so that the service must hold every connection meanwhile.
  ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"},
                                                            {"REQUEST_HEAD_TIMEOUT_SECONDS", "600"},
                                                            {"KEEP_ALIVE_IDLE_SECONDS", "600"}});

  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConnection>(service.port()));
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(slow.back()->send("GET /trelnets HTTP/1.1\r\nX-Slow: "));
    ::fcntl(slow.back()->fd(), F_SETFL, ::fcntl(slow.back()->fd(), F_GETFL) | O_NONBLOCK);
  }

  RawConnection kept(service.port());
  int probes = 0, answered = 0;
  Clock::duration slowest{};
  size_t next_slow = 0;
  const auto end = Clock::now() + kProbeTime;
  while (Clock::now() < end) {
    // A tenth of the slow connections send one more header byte each round (every 100 ms).
    for (int i = 0; i < kSlow / 10; ++i, next_slow = (next_slow + 1) % slow.size()) {
      (void)::send(slow[next_slow]->fd(), "a", 1, MSG_NOSIGNAL);
    }
    for (RawConnection* probe : {static_cast<RawConnection*>(nullptr), &kept}) {
      std::unique_ptr<RawConnection> fresh;
      auto start = Clock::now();
      if (!probe) {
        fresh = std::make_unique<RawConnection>(service.port());
        probe = fresh.get();
      }
      ++probes;
      if (!probe->send(raw_request("GET", "/trelnets"))) continue;
      auto reply = probe->read_reply(false, kReplyDeadline);
      if (reply && reply->status == 200) ++answered;
      slowest = std::max(slowest, Clock::now() - start);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, probes);
  ::testing::Test::RecordProperty(
      "slowest_reply_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

  // Every slow and idle connection is still open: nothing to read, no end of stream.
  int closed = 0;
  for (const auto* group : {&idle, &slow}) {
    for (const auto& c : *group) {
      pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 0) ++closed;
    }
  }
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace trel::test
