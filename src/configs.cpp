/*
 * Reads settings from environment variables afresh on each call, with the caller's fallback when
 * one is unset, and keeps a mutex-guarded table of shared thread objects indexed by slot.
 */
#include "configs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace trel::configs {

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

bool flag(const char* name, bool fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // A variable that is set to anything else, even an empty text, gives false and not the fallback.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

long long integer(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string_view v(value);
  long long out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be a number in range: "12" gives 12, while "12x", " 12" and an overflow
  // give the fallback.
  return (ec == std::errc() && ptr == v.data() + v.size()) ? out : fallback;
}

namespace {
struct Slots {
  std::mutex mutex;
  std::array<std::shared_ptr<ThreadBase>, 4> threads;
};
Slots& slots() {
  static Slots s;
  return s;
}
}  // namespace

void set_thread(ThreadSlot slot, std::shared_ptr<ThreadBase> thread) {
  std::lock_guard lock(slots().mutex);
  slots().threads[static_cast<size_t>(slot)] = std::move(thread);
}

std::shared_ptr<ThreadBase> thread(ThreadSlot slot) {
  std::lock_guard lock(slots().mutex);
  // The copy shares ownership, so the object outlives a later set_thread(); an unfilled slot gives
  // null.
  return slots().threads[static_cast<size_t>(slot)];
}

}  // namespace trel::configs
