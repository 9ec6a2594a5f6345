/*
 * Reads settings from environment variables, prints them as a table or a template file, and holds
 * the process's shared threads. The readers return the fallback for an unset variable but treat a
 * malformed text differently: integer falls back, flag gives false. configs_list.h is expanded
 * into a table whose entries hold functions rather than values, so settings_table calls the
 * accessors at the moment it prints. The thread slots are separate state under their own mutex.
 */
#include "platform/configs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace trel::configs {

// A variable set to an empty text counts as given: the result is then empty, not the fallback.
std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

// The fallback serves only an unset variable. "TRUE" and "On" give true, but "enabled" or an empty
// text gives false even when the fallback is true.
bool flag(const char* name, bool fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The whole text must be a number: "30" gives 30, while "30s", " 30", "+30" and a number too large
// for long long give the fallback.
long long integer(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string_view v(value);
  long long out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return (ec == std::errc() && ptr == v.data() + v.size()) ? out : fallback;
}

namespace {

std::string text_of(bool value) { return value ? "true" : "false"; }
std::string text_of(double value) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same number, so
  // 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}
template <typename T>
requires std::is_integral_v<T> std::string text_of(T value) { return std::to_string(value); }
// Writes the bare count without its unit: 500 milliseconds becomes "500".
template <typename Rep, typename Period>
std::string text_of(std::chrono::duration<Rep, Period> value) {
  return std::to_string(value.count());
}

// Made from configs_list.h: the value in force through the setting's own accessor, the default as
// the accessor would give it with the variable unset.
#define TREL_TEXT(NAME, DEFAULT, DESCRIPTION) \
  {#NAME, SettingKind::Text, DESCRIPTION, [] { return NAME(); }, [] { return std::string(DEFAULT); }},
// Reads like a text setting; the Secret kind is what makes the table mask it and the file leave
// out its default.
#define TREL_SECRET(NAME, DEFAULT, DESCRIPTION) \
  {#NAME, SettingKind::Secret, DESCRIPTION, [] { return NAME(); }, [] { return std::string(DEFAULT); }},
#define TREL_FLAG(NAME, DEFAULT, DESCRIPTION) \
  {#NAME, SettingKind::Flag, DESCRIPTION, [] { return text_of(NAME()); }, [] { return text_of(bool(DEFAULT)); }},
// The default passes through the same bounds as a given value, so the listing cannot show a
// default outside LOW and HIGH.
#define TREL_INTEGER(NAME, TYPE, DEFAULT, LOW, HIGH, DESCRIPTION)            \
  {#NAME, SettingKind::Integer, DESCRIPTION, [] { return text_of(NAME()); }, \
   [] { return text_of(detail::bounded<TYPE>(static_cast<long long>(DEFAULT), LOW, HIGH)); }},
#define TREL_SECONDS(NAME, DEFAULT, DESCRIPTION) \
  {#NAME, SettingKind::Seconds, DESCRIPTION, [] { return text_of(NAME()); }, [] { return text_of(double(DEFAULT)); }},
const SettingEntry kSettings[] = {
#include "platform/configs_list.h"
};
#undef TREL_TEXT
#undef TREL_SECRET
#undef TREL_FLAG
#undef TREL_INTEGER
#undef TREL_SECONDS

// Of fixed length, so it does not reveal how long the secret is.
constexpr std::string_view MASK = "********";

// A text as a column shows it: an empty one as "".
std::string shown(std::string text) { return text.empty() ? std::string("\"\"") : text; }

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// `text` as comment lines of at most `width` columns, broken at spaces.
std::string comment_lines(std::string_view text, std::size_t width) {
  std::string out;
  std::string line = "#";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    const std::string_view word = text.substr(at, space - at);
    // The first test keeps a word longer than the width from leaving a bare "#" line before it;
    // such a word gets an overlong line of its own.
    if (line.size() > 1 && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = "#";
    }
    line += ' ';
    line += word;
    at = space + 1;
  }
  return out + line + "\n";
}

}  // namespace

std::span<const SettingEntry> all_settings() { return kSettings; }

std::string settings_table(std::span<const SettingEntry> settings) {
  struct Row {
    std::string name, value, fallback, source;
  };
  std::vector<Row> rows{{"SETTING", "VALUE", "DEFAULT", "SET BY"}};
  for (const SettingEntry& entry : settings) {
    const bool secret = entry.kind == SettingKind::Secret;
    const std::string name(entry.name);
    const char* given = std::getenv(name.c_str());
    const std::string value = entry.value();
    const std::string fallback = entry.default_value();
    std::string source = "default";
    // The given text is compared with the value in force as text, so a flag set to "TRUE" is also
    // shown as given, because its value prints as "true".
    if (given) {
      source = "environment";
      // A text that is not taken as it stands (not a number, out of bounds) is shown beside the
      // value in force, so that the reader sees why they differ.
      if (!secret && given != value) source += " (given \"" + std::string(given) + "\")";
    }
    // An empty secret is shown as "" instead of the mask, which tells the reader that none is set.
    rows.push_back({name, secret && !value.empty() ? std::string(MASK) : shown(value),
                    secret && !fallback.empty() ? std::string(MASK) : shown(fallback), source});
  }
  // The header is among the rows measured, so a column is never narrower than its title. The last
  // column needs no width.
  std::size_t widths[3] = {0, 0, 0};
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], row.name.size());
    widths[1] = std::max(widths[1], row.value.size());
    widths[2] = std::max(widths[2], row.fallback.size());
  }
  std::string out;
  for (const Row& row : rows) {
    out += padded(row.name, widths[0] + 2) + padded(row.value, widths[1] + 2) + padded(row.fallback, widths[2] + 2) +
           row.source + "\n";
  }
  return out;
}

std::string settings_file(std::span<const SettingEntry> settings) {
  std::string out =
      "# The settings of trel-backend, one environment variable a line (NAME=value). A line left\n"
      "# commented out keeps the default shown on it; `trel-backend --settings` lists the values in force.\n";
  for (const SettingEntry& entry : settings) {
    out += "\n" + comment_lines(entry.description, 100) + "#" + std::string(entry.name) + "=";
    // A secret's line ends at the equals sign, keeping its default out of the file.
    if (entry.kind != SettingKind::Secret) out += entry.default_value();
    out += "\n";
  }
  return out;
}

namespace {
struct Slots {
  std::mutex mutex;
  // Indexed by the numeric value of ThreadSlot, which must stay below 4; a new slot needs a larger
  // array.
  std::array<std::shared_ptr<ThreadBase>, 4> threads;
};
Slots& slots() {
  static Slots s;
  return s;
}
}  // namespace

void set_thread(ThreadSlot slot, std::shared_ptr<ThreadBase> thread) {
  std::lock_guard lock(slots().mutex);
  // The replaced thread loses this reference while the lock is held, so its destructor must not
  // call set_thread or thread.
  slots().threads[static_cast<size_t>(slot)] = std::move(thread);
}

// Returns a shared copy, null for an unfilled slot, so the caller's thread object survives a later
// replacement.
std::shared_ptr<ThreadBase> thread(ThreadSlot slot) {
  std::lock_guard lock(slots().mutex);
  return slots().threads[static_cast<size_t>(slot)];
}

}  // namespace trel::configs
