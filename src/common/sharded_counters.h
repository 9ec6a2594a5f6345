// Counters that many threads add to at once (the event loops on every request), kept in shards on
// cache lines of their own: each thread adds to its own shard, so that the threads do not pass one
// line between them, and a reading sums the shards. The counts are relaxed: for tests and
// diagnostics, never for ordering.
//
// Thread-safety: add() and sum() from any thread at once. A process-wide set is held in a
// NoDestructor, as threads may still count while the process exits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trel {

namespace sharded_counters_detail {
inline constexpr std::size_t SHARDS = 16;
// The calling thread's shard, the same in every set of counters.
inline std::size_t this_thread_shard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % SHARDS;
  return shard;
}
}  // namespace sharded_counters_detail

// COUNTERS counters, each named by its index (an enum's value).
template <std::size_t COUNTERS>
class ShardedCounters {
 public:
  void add(std::size_t counter, std::uint64_t n = 1) {
    shards_[sharded_counters_detail::this_thread_shard()].counts[counter].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t sum(std::size_t counter) const {
    std::uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.counts[counter].load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, COUNTERS> counts{};
  };
  std::array<Shard, sharded_counters_detail::SHARDS> shards_{};
};

}  // namespace trel
