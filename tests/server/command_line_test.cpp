// The server binary's command line, as a table of cases run against the binary: what it prints,
// its exit status, and that it starts nothing for a flag that only asks about itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "support/paths.h"

namespace trel {
namespace {

struct CommandCase {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  std::vector<std::string> out_has;  // texts that standard output holds
  std::vector<std::string> err_has;  // texts that standard error holds
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, PrintsAndExits) {
  const CommandCase& c = GetParam();
  std::vector<std::string> argv{test::built_program("trel-backend")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  process::Options options;
  options.env = c.env;
  options.time_limit = std::chrono::seconds(60);
  const process::Result result = process::run(argv, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  for (const std::string& text : c.out_has)
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  for (const std::string& text : c.err_has)
    EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLine,
    ::testing::Values(
        CommandCase{"version", {"--version"}, {}, 0, {"trel-backend " TREL_VERSION "\n"}, {}},
        CommandCase{"help", {"--help"}, {}, 0, {"--bind", "--version", "--settings", "/etc/default/trel-backend"}, {}},
        CommandCase{"settings",
                    {"--settings"},
                    {{"TREL_NETWORK_DIR", "/srv/nets"}, {"KEPT_REPLY_BYTES", "many"}},
                    0,
                    {"SETTING", "TREL_NETWORK_DIR", "/srv/nets", "/var/lib/trel/networks", "environment",
                     "(given \"many\")", "REDIS_HOST", "NOTIFICATION_MAX_TEXT_BYTES"},
                    {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace trel
