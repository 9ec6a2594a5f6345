#include "server/memory_policy.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/log.h"
#include "common/no_destructor.h"
#include "platform/configs.h"

namespace trel::web::memory_policy {
namespace {

std::atomic<std::uint64_t>& trim_count() {
  static NoDestructor<std::atomic<std::uint64_t>> count(0);
  return *count;
}

// The CPU time (user and system) of the whole process so far.
std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Trims after a busy period (more than a twentieth of one core used in a period) at the first quiet
// one (less than that): a period that used little is an idle service, or one polled now and then,
// and a trim then costs no request its latency.
[[noreturn]] void trim_when_idle() {
  bool busy = false;
  auto before = cpu_time();
  while (true) {
    const long long period_ms = configs::MEMORY_TRIM_PERIOD_MS();
    const auto period = std::chrono::milliseconds(period_ms > 0 ? period_ms : 1000);
    std::this_thread::sleep_for(period);
    const auto now = cpu_time();
    const bool quiet = (now - before) * 20 < period;
    before = now;
    if (!quiet) {
      busy = true;
    } else if (busy && period_ms > 0) {
      busy = false;
      trim_now();
      trim_count().fetch_add(1);
      before = cpu_time();  // the trim's own time is no sign of load
    }
  }
}

}  // namespace

void apply_at_start() {
  const long long threshold = configs::MALLOC_MMAP_THRESHOLD_BYTES();
  if (threshold > 0) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
}

void start_idle_trim() {
  if (configs::MEMORY_TRIM_PERIOD_MS() <= 0) return;
  std::thread(trim_when_idle).detach();
}

bool trim_now() { return ::malloc_trim(0) != 0; }

std::uint64_t trims() { return trim_count().load(); }

}  // namespace trel::web::memory_policy
