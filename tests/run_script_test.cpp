// scripts/run.sh, run as the README says, in this test's network namespace: the script is copied
// into a scratch tree whose long steps are stubs (the installation script and cmake record their
// calls; the built programs are this build's), while redis-server, supervisord and the service are
// the real ones. Each server is reported once it answers; a server that cannot start ends the run
// with its log lines, a non-zero status and nothing left running.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The command lines of the processes now running that mention `text`.
std::vector<std::string> processes_with(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
    std::string line = file_text(entry.path().string() + "/cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A listening socket on 127.0.0.1:`port` that takes connections into its queue and never answers.
class SilentListener {
 public:
  explicit SilentListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A scratch copy of the project's run script beside the files it reads, with stubs for the steps
// that take long: scripts/install-deps.sh and cmake append their command lines to calls.log.
class RunTree {
 public:
  RunTree() {
    const fs::path source = source_dir();
    fs::create_directories(root() + "/scripts");
    for (const char* script : {"run.sh", "supervisor_lib.sh"}) {
      fs::copy_file(source / "scripts" / script, root() + "/scripts/" + script);
    }
    dir_.write("scripts/install-deps.sh", "echo \"install-deps $*\" >> \"" + calls_path() + "\"\n");
    dir_.write("stubs/cmake", "#!/bin/sh\necho \"cmake $*\" >> \"" + calls_path() + "\"\n");
    fs::permissions(root() + "/stubs/cmake", fs::perms::owner_all, fs::perm_options::add);
    for (const char* folder : {"sql", "config", "web", "tools"})
      fs::create_directory_symlink(source / folder, root() + "/" + folder);
    fs::create_directories(root() + "/build/release/bin");
    for (const char* program : {"trel-backend", "lumend"}) {
      fs::create_symlink(built_program(program), root() + "/build/release/bin/" + program);
    }
    if (fs::exists(source / "build/vendor"))
      fs::create_directory_symlink(source / "build/vendor", root() + "/build/vendor");
  }
  const std::string& root() const { return dir_.path(); }
  std::string calls_path() const { return root() + "/calls.log"; }
  std::string calls() const { return file_text(calls_path()); }
  std::string path_with_stubs() const { return root() + "/stubs:" + std::getenv("PATH"); }

 private:
  ScratchDir dir_;
};

// scripts/run.sh of a RunTree with `args`, its output (standard output and error) in a file.
class ScriptRun {
 public:
  ScriptRun(const RunTree& tree, std::vector<std::string> args) : tree_(tree), log_(tree.root() + "/run.out") {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec bash \"$0\" \"$@\" >\"$TREL_TEST_LOG\" 2>&1",
                                  tree.root() + "/scripts/run.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    options.capture_output = false;
    options.die_with_parent = true;
    options.env = {{"TREL_TEST_LOG", log_}, {"PATH", tree.path_with_stubs()}};
    child_ = process::spawn(argv, options);
  }
  ~ScriptRun() {
    if (!child_.poll()) {
      child_.kill_group(SIGKILL);
      child_.wait();
    }
  }
  std::string output() const { return file_text(log_); }
  // True once the output holds `text` (false if the script ends first without it).
  bool says(const std::string& text) {
    eventually([&] { return output().find(text) != std::string::npos || child_.poll().has_value(); }, 180s);
    return output().find(text) != std::string::npos;
  }
  // The exit status, once the script has ended by itself.
  std::optional<int> ended() {
    eventually([&] { return child_.poll().has_value(); }, 180s);
    return child_.poll();
  }
  int stop() {
    ::kill(child_.pid(), SIGTERM);
    return ended().value_or(-1000);
  }

 private:
  const RunTree& tree_;
  std::string log_;
  process::Child child_;
};

// Nothing that the run started is left (redis-server, supervisord, the service name the tree).
void expect_nothing_left(const RunTree& tree) {
  EXPECT_TRUE(eventually([&] { return processes_with(tree.root()).empty(); }, 30s))
      << ::testing::PrintToString(processes_with(tree.root()));
  EXPECT_FALSE(wait_for_port(6379, 10ms));
}

TEST(RunScript, HelpAnswersAtOnceWithoutInstallingBuildingOrStarting) {
  for (const char* flag : {"--help", "-h"}) {
    RunTree tree;
    process::Options options;
    options.env = {{"PATH", tree.path_with_stubs()}};
    options.time_limit = 60s;
    const process::Result result = process::run({"bash", tree.root() + "/scripts/run.sh", flag}, options);
    EXPECT_EQ(result.exit_code, 0) << flag << result.err;
    for (const char* text : {"usage: scripts/run.sh", "--netns", "--help", "--bind HOST:PORT", "--log-level LEVEL",
                             "--threads N", "--loops N", "trel-backend --settings", "src/platform/configs_list.h"}) {
      EXPECT_NE(result.out.find(text), std::string::npos) << flag << ": " << text;
    }
    EXPECT_EQ(tree.calls(), "") << flag;
    EXPECT_FALSE(fs::exists(tree.root() + "/var")) << flag;
  }
}

TEST(RunScript, ReportsEachServerOnceItAnswersAndStopsThemAll) {
  RunTree tree;
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ScriptRun run(tree, {"--bind", address});
  ASSERT_TRUE(run.says("the service answers on http://" + address)) << run.output();
  const std::string out = run.output();
  const auto redis = out.find("redis-server started on 127.0.0.1:6379");
  const auto supervisor = out.find("supervisord started");
  const auto service = out.find("the service answers on");
  ASSERT_NE(redis, std::string::npos) << out;
  ASSERT_NE(supervisor, std::string::npos) << out;
  EXPECT_LT(redis, supervisor);
  EXPECT_LT(supervisor, service);
  EXPECT_EQ(http_send(port, "GET", "/run_modes").status, 200);
  // Only what the run needs is built.
  const std::string calls = tree.calls();
  EXPECT_NE(calls.find("install-deps"), std::string::npos) << calls;
  EXPECT_NE(calls.find("cmake --preset release"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--target trel-backend lumend\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("cmake --build --preset release -j"), calls.rfind("cmake --build")) << calls;
  EXPECT_EQ(run.stop(), 143);
  expect_nothing_left(tree);
}

TEST(RunScript, NetnsInstallsAndBuildsFirstThenRunsInANamespaceOfItsOwn) {
  RunTree tree;
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ScriptRun run(tree, {"--netns", "--bind", address});
  ASSERT_TRUE(run.says("the service answers on http://" + address)) << run.output();
  const std::string out = run.output();
  EXPECT_LT(out.find("building trel-backend and lumend"), out.find("entering a network namespace")) << out;
  EXPECT_LT(out.find("entering a network namespace"), out.find("redis-server started")) << out;
  // The service answers inside its namespace, not in this one.
  EXPECT_FALSE(wait_for_port(port, 10ms));
  EXPECT_FALSE(wait_for_port(6379, 10ms));
  const std::string calls = tree.calls();
  EXPECT_EQ(calls.find("install-deps"), calls.rfind("install-deps")) << calls;
  EXPECT_EQ(calls.find("cmake --build"), calls.rfind("cmake --build")) << calls;
  EXPECT_EQ(run.stop(), 143);
  expect_nothing_left(tree);
}

// A server that cannot start ends the run: what did not start, its log's last lines, a non-zero
// status, no report of what did not happen and nothing left running.
struct StartFailure {
  const char* label;
  enum { RedisPortHeldSilently, ServicePortTaken, BadBind } fault;
  std::vector<std::string> says;
  std::vector<std::string> never_says;
};

class RunScriptFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(RunScriptFailures, EndNonZeroWithTheLogAndStopWhatStarted) {
  const StartFailure& c = GetParam();
  RunTree tree;
  const int port = free_port();
  std::string bind = "127.0.0.1:" + std::to_string(port);
  std::optional<SilentListener> holder;
  if (c.fault == StartFailure::RedisPortHeldSilently) holder.emplace(6379);
  if (c.fault == StartFailure::ServicePortTaken) holder.emplace(port);
  if (holder) {
    ASSERT_TRUE(holder->ok());
  }
  if (c.fault == StartFailure::BadBind) bind = "127.0.0.1:80x";
  ScriptRun run(tree, {"--bind", bind});
  const std::optional<int> status = run.ended();
  ASSERT_TRUE(status) << run.output();
  EXPECT_NE(*status, 0);
  std::string out = run.output();
  for (std::string text : c.says) {
    text = std::regex_replace(text, std::regex("PORT"), std::to_string(port));
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  for (const std::string& text : c.never_says) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  holder.reset();
  expect_nothing_left(tree);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunScriptFailures,
    ::testing::Values(StartFailure{"redis_port_held_by_a_silent_peer",
                                   StartFailure::RedisPortHeldSilently,
                                   {"redis-server (127.0.0.1:6379) did not start; the last lines of var/log/redis.log:",
                                    "Address already in use"},
                                   {"redis-server started", "supervisord started", "the service answers"}},
                      StartFailure{"service_port_taken",
                                   StartFailure::ServicePortTaken,
                                   {"redis-server started", "supervisord started",
                                    "the service (trel-backend --bind 127.0.0.1:PORT) did not start; the last lines of "
                                    "var/log/service.log:",
                                    "cannot listen on 127.0.0.1:PORT"},
                                   {"the service answers"}},
                      StartFailure{"bad_bind",
                                   StartFailure::BadBind,
                                   {"the service (trel-backend --bind 127.0.0.1:80x) did not start",
                                    "the port \"80x\" is not a number"},
                                   {"the service answers"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace trel::test
