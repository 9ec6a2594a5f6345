// The heap's trim once the process is quiet after a busy period: no trim while it only idles or
// while it stays busy, one at the first quiet period after the work.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/memory_policy.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace policy = web::memory_policy;

// Keeps one core busy until `stop`.
void spin(const std::atomic<bool>& stop) {
  volatile unsigned long n = 0;
  while (!stop.load()) n = n + 1;
}

TEST(MemoryPolicy, TheHeapIsTrimmedOnceAtTheFirstQuietPeriodAfterABusyOne) {
  ScopedEnv period("MEMORY_TRIM_PERIOD_MS", "100");
  policy::start_idle_trim();
  // The test's own start may count as a busy period; then only idle: no trim (a few periods).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto at_start = policy::trims();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(policy::trims(), at_start);
  // Busy for several periods, then quiet: one trim, and no more while it stays quiet.
  std::atomic<bool> stop{false};
  std::thread busy(spin, std::cref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.store(true);
  busy.join();
  ASSERT_TRUE(eventually([&] { return policy::trims() > at_start; }));
  const auto after = policy::trims();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(policy::trims(), after);
}

}  // namespace
}  // namespace trel::test
