// Runs one body on several threads that start together, for tests of requests sent at once.
// Use from the test's main thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace trel::test {

// Runs `body(i)` for i in [0, n) on `n` threads that begin together, and waits for all of them.
inline void at_once(int n, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace trel::test
