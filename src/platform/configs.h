// The service's settings: paths, name pieces and switches, each with its installation default and
// overridable by an environment variable of the same name, read again at every call so that the
// value in force at the moment of use counts. Every setting is one line of configs_list.h, from
// which its accessor here, `trel-backend --settings` and the installed settings file are made.
// Also holds the four process-wide thread slots, written once at start-up. Every function is thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/thread_base.h"

namespace trel::configs {

// The value of setting `name`: the environment variable of that name when set, else `fallback`.
std::string setting(const char* name, std::string_view fallback);
// A truth setting: "1", "true", "yes", "on" (any case) are true; unset gives `fallback`.
bool flag(const char* name, bool fallback);
// An integer setting; a value that is not an integer gives `fallback`.
long long integer(const char* name, long long fallback);
// A period setting in seconds: a finite, non-negative decimal number, else `fallback`.
inline double seconds_setting(const char* name, double fallback) {
  const std::string text = setting(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return (end == text.c_str() + text.size() && std::isfinite(value) && value >= 0) ? value : fallback;
}

// No bound on that side of a TREL_INTEGER setting.
inline constexpr long long ANY_LOW = std::numeric_limits<long long>::min();
inline constexpr long long ANY_HIGH = std::numeric_limits<long long>::max();

namespace detail {
// `value` held within [low, high] and then within the range of T (an integer type, or a duration
// whose count is made of it).
template <typename T>
T bounded(long long value, long long low, long long high) {
  value = std::clamp(value, low, high);
  if constexpr (std::is_integral_v<T>) {
    if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
  } else {
    return T(value);
  }
}
}  // namespace detail

// One accessor a setting of configs_list.h, named as the setting, reading it at every call.
#define TREL_TEXT(NAME, DEFAULT, DESCRIPTION) \
  inline std::string NAME() { return setting(#NAME, DEFAULT); }
#define TREL_SECRET(NAME, DEFAULT, DESCRIPTION) \
  inline std::string NAME() { return setting(#NAME, DEFAULT); }
#define TREL_FLAG(NAME, DEFAULT, DESCRIPTION) \
  inline bool NAME() { return flag(#NAME, DEFAULT); }
#define TREL_INTEGER(NAME, TYPE, DEFAULT, LOW, HIGH, DESCRIPTION) \
  inline TYPE NAME() { return detail::bounded<TYPE>(integer(#NAME, DEFAULT), LOW, HIGH); }
#define TREL_SECONDS(NAME, DEFAULT, DESCRIPTION) \
  inline double NAME() { return seconds_setting(#NAME, DEFAULT); }
#include "platform/configs_list.h"
#undef TREL_TEXT
#undef TREL_SECRET
#undef TREL_FLAG
#undef TREL_INTEGER
#undef TREL_SECONDS

// What kind of value a setting holds; a Secret is a text that is never shown.
enum class SettingKind { Text, Secret, Flag, Integer, Seconds };

// One setting of the list as `--settings` and the settings file show it.
struct SettingEntry {
  std::string_view name;
  SettingKind kind;
  std::string_view description;
  std::string (*value)();          // the value in force, as text (what the accessor returns)
  std::string (*default_value)();  // the default, as text
};

// Every setting of configs_list.h, in its order.
std::span<const SettingEntry> all_settings();

// A table of `settings`, one line each: its name, the value in force, its default, and whether the
// environment set it (with the environment's text where it was not taken as it stands). A secret's
// value and default are masked.
std::string settings_table(std::span<const SettingEntry> settings = all_settings());

// The installed settings file: every setting commented out at its default, after its description.
// A secret's default is never written. The defaults are those in force, so the caller clears the
// settings from its environment first where it wants the installation's defaults.
std::string settings_file(std::span<const SettingEntry> settings = all_settings());

// The four process-wide thread slots, filled once by the application at start-up.
enum class ThreadSlot { CACHE_KEEPER_THREAD, FEED_STATUS_THREAD, ADDRESS_WATCH_THREAD, PUBLISH_DEVICE_LIST_THREAD };

void set_thread(ThreadSlot slot, std::shared_ptr<ThreadBase> thread);
std::shared_ptr<ThreadBase> thread(ThreadSlot slot);

// The slot's thread as its own class, or null when the slot is empty or holds another class.
template <typename T>
std::shared_ptr<T> thread_as(ThreadSlot slot) {
  return std::dynamic_pointer_cast<T>(thread(slot));
}

}  // namespace trel::configs
