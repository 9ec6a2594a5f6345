// Waiting in tests for something that another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace trel::test {

// Polls `condition` until it holds (true) or `limit` passes (false). The limits are generous on
// purpose: they bound a hang on a loaded machine and time nothing.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace trel::test
