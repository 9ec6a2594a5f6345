// The settings: each accessor reads its variable with its default, and the printed table and the
// settings file are made of the same list, one line a setting.
#include "platform/configs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace trel {
namespace {

using configs::SettingEntry;
using configs::SettingKind;

// Checks the settings list against the typed accessors and against the two texts rendered from it.
// The tests change environment variables through test::ScopedEnv and read again in the same
// process, so accessors and entries have to consult the environment at each call. Rendered text is
// cut into lines and then into words before it is compared, which leaves column widths free to
// change. Masking is tested on a small list of its own, passed to the same rendering functions
// that otherwise use the full list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line of `table` that starts with `name` and a space.
std::string row_of(const std::string& table, const std::string& name) {
  for (const std::string& line : lines_of(table)) {
    // The added space keeps a name from matching a longer one that begins with it:
    // MAX_REQUEST_BODY would not find the MAX_REQUEST_BODY_ITEMS row.
    if (line.rfind(name + " ", 0) == 0) return line;
  }
  // A missing row becomes an empty string, which fails the callers' comparisons.
  return {};
}

TEST(Settings, EveryAccessorIsOneEntryOfTheListOnce) {
  std::set<std::string> names;
  for (const SettingEntry& entry : configs::all_settings()) {
    // insert() reports false in second when the name is already in the set, so a duplicate entry
    // fails here.
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << entry.name;
    EXPECT_FALSE(entry.description.empty()) << entry.name;
  }
  // A sample of names, to notice a setting that dropped out of the list.
  for (const char* name :
       {"TREL_NETWORK_DIR", "FOLDER_WATCH", "KEPT_REPLY_BYTES", "DB_POOL_IDLE_SECONDS", "REDIS_LOCK_TIMEOUT",
        "REDIS_HOST", "MAX_REQUEST_BODY_ITEMS", "NOTIFICATION_MAX_TEXT_BYTES"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

std::string shortest(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating null, so the end of the text comes from result.ptr.
  return std::string(buffer, result.ptr);
}

// The list's value and default agree with the accessor, for each kind, unset and set.
struct KindCase {
  const char* name;
  // A plain function pointer, so the lambdas in the cases must not capture.
  std::string (*accessor_text)();
  const char* fallback;
  const char* given;
  // The expected text once the given one has been parsed and limited to the setting's range.
  const char* in_force;
};

class SettingKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(SettingKinds, ValueAndDefaultAreTheAccessors) {
  const KindCase& c = GetParam();
  const SettingEntry* entry = nullptr;
  for (const SettingEntry& e : configs::all_settings()) {
    // The address is used after the loop, so the entries must outlive the call that returned them.
    if (e.name == c.name) entry = &e;
  }
  ASSERT_NE(entry, nullptr);
  {
    // Unsets the variable first, so that one inherited from the test run's environment cannot hide
    // the default.
    test::ScopedEnv env(c.name, std::nullopt);
    EXPECT_EQ(entry->default_value(), c.fallback);
    EXPECT_EQ(entry->value(), c.fallback);
    EXPECT_EQ(c.accessor_text(), c.fallback);
  }
  test::ScopedEnv env(c.name, c.given);
  EXPECT_EQ(entry->value(), c.in_force);
  EXPECT_EQ(c.accessor_text(), c.in_force);
  // Setting the variable must not shift its own default.
  EXPECT_EQ(entry->default_value(), c.fallback);
}

// Numbers out of range are clamped: -5 becomes 0, 999999999999 becomes 33554432, and 99999999999
// becomes 2147483647, the largest 32-bit int. Text that is only partly a number is rejected whole,
// so "12x" gives the default and not 12.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SettingKinds,
    ::testing::Values(
        KindCase{"TREL_NETWORK_DIR", [] { return configs::TREL_NETWORK_DIR(); }, "/var/lib/trel/networks", "/tmp/n",
                 "/tmp/n"},
        KindCase{"FOLDER_WATCH", [] { return std::string(configs::FOLDER_WATCH() ? "true" : "false"); }, "true", "off",
                 "false"},
        KindCase{"KEPT_REPLY_BYTES", [] { return std::to_string(configs::KEPT_REPLY_BYTES()); }, "67108864", "-5", "0"},
        KindCase{"KEPT_REPLY_BYTES", [] { return std::to_string(configs::KEPT_REPLY_BYTES()); }, "67108864", "12x",
                 "67108864"},
        KindCase{"MALLOC_MMAP_THRESHOLD_BYTES", [] { return std::to_string(configs::MALLOC_MMAP_THRESHOLD_BYTES()); },
                 "131072", "999999999999", "33554432"},
        KindCase{"DB_BUSY_TIMEOUT_MS", [] { return std::to_string(configs::DB_BUSY_TIMEOUT_MS()); }, "30000",
                 "99999999999", "2147483647"},
        KindCase{"REDIS_LOCK_TIMEOUT", [] { return std::to_string(configs::REDIS_LOCK_TIMEOUT().count()); }, "30", "7",
                 "7"},
        KindCase{"DB_POOL_IDLE_SECONDS", [] { return shortest(configs::DB_POOL_IDLE_SECONDS()); }, "5", "0.25",
                 "0.25"}));

// The words of a line.
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(Settings, ADefaultMayFollowAnotherSetting) {
  test::ScopedEnv items("MAX_REQUEST_BODY_ITEMS", std::nullopt);
  test::ScopedEnv bytes("MAX_REQUEST_BODY_BYTES", "1000");
  EXPECT_EQ(configs::MAX_REQUEST_BODY_ITEMS(), 1000u);
  // The last column is about this variable alone: it stays "default" although the 1000 comes from
  // another variable that is set.
  EXPECT_EQ(columns(row_of(configs::settings_table(), "MAX_REQUEST_BODY_ITEMS")),
            (std::vector<std::string>{"MAX_REQUEST_BODY_ITEMS", "1000", "1000", "default"}));
}

TEST(Settings, TheTableShowsValueDefaultAndWhoSetIt) {
  test::ScopedEnv dir("TREL_NETWORK_DIR", "/srv/networks");
  test::ScopedEnv ext("TREL_NETWORK_EXT", std::nullopt);
  test::ScopedEnv bytes("KEPT_REPLY_BYTES", "lots");
  const std::string table = configs::settings_table();
  // One line more than there are settings, for the heading.
  EXPECT_EQ(lines_of(table).size(), configs::all_settings().size() + 1);
  EXPECT_EQ(columns(row_of(table, "TREL_NETWORK_DIR")),
            (std::vector<std::string>{"TREL_NETWORK_DIR", "/srv/networks", "/var/lib/trel/networks", "environment"}));
  EXPECT_EQ(columns(row_of(table, "TREL_NETWORK_EXT")),
            (std::vector<std::string>{"TREL_NETWORK_EXT", ".trel", ".trel", "default"}));
  // Unusable text leaves the default in force, but the row still names the environment and quotes
  // what was given. Splitting at spaces turns that note into two words.
  EXPECT_EQ(columns(row_of(table, "KEPT_REPLY_BYTES")),
            (std::vector<std::string>{"KEPT_REPLY_BYTES", "67108864", "67108864", "environment", "(given",
                                      "\"lots\")"}));
}

// A secret's value is never shown, by the table or the file, whatever it is.
std::string secret_value() { return "hunter2-value"; }
// Differs from the value, so a leak of either one is caught separately.
std::string secret_default() { return "built-in-default"; }
std::string plain_value() { return "plain"; }
const SettingEntry kSecretList[] = {
    {"TREL_TEST_SECRET", SettingKind::Secret, "A password.", secret_value, secret_default},
    {"TREL_TEST_PLAIN", SettingKind::Text, "A text.", plain_value, plain_value},
};

TEST(Settings, SecretsAreMasked) {
  // The value itself comes from secret_value(); the variable is set so that the table reports the
  // environment as the source.
  test::ScopedEnv env("TREL_TEST_SECRET", "hunter2-value");
  const std::string table = configs::settings_table(kSecretList);
  const std::string file = configs::settings_file(kSecretList);
  for (const std::string& text : {table, file}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("built-in-default"), std::string::npos) << text;
  }
  EXPECT_NE(row_of(table, "TREL_TEST_SECRET").find("********"), std::string::npos) << table;
  EXPECT_NE(row_of(table, "TREL_TEST_SECRET").find("environment"), std::string::npos) << table;
  // The newlines on both sides pin the whole line: the file leaves a secret blank, where the table
  // prints asterisks.
  EXPECT_NE(file.find("\n#TREL_TEST_SECRET=\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n#TREL_TEST_PLAIN=plain\n"), std::string::npos) << file;
}

TEST(Settings, TheFileHasEverySettingCommentedOutAtItsDefaultAfterItsDescription) {
  const std::string file = configs::settings_file();
  const std::vector<std::string> lines = lines_of(file);
  for (const SettingEntry& entry : configs::all_settings()) {
    const std::string line = "#" + std::string(entry.name) + "=" + entry.default_value();
    auto at = std::find(lines.begin(), lines.end(), line);
    ASSERT_NE(at, lines.end()) << line;
    // The description's comment lines come just before it, after an empty line.
    std::string description;
    // Walks back from the setting's line to the nearest empty line, or to the start of the file.
    auto first = at;
    while (first != lines.begin() && !(first - 1)->empty()) --first;
    for (auto it = first; it != at; ++it) {
      ASSERT_EQ(it->rfind("# ", 0), 0u) << *it;
      EXPECT_LE(it->size(), 100u) << *it;
      // Drops the two characters "# " and joins wrapped lines with one space, which must rebuild
      // the description exactly.
      description += (description.empty() ? "" : " ") + it->substr(2);
    }
    EXPECT_EQ(description, entry.description);
  }
  // As generated, the file sets nothing until a line is uncommented.
  for (const std::string& line : lines) EXPECT_TRUE(line.empty() || line[0] == '#') << line;
}

}  // namespace
}  // namespace trel
