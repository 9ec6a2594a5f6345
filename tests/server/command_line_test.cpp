// The server binary's command line, as a table of cases run against the binary: what it prints,
// its exit status, and that it starts nothing for a flag that only asks about itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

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

// A --bind that cannot be listened on ends the binary with status 2 and a message naming the bad
// part, before anything starts.
struct BadBind {
  const char* label;
  const char* bind;
  const char* names;  // what the message says of the bad part
};

class BadBinds : public ::testing::TestWithParam<BadBind> {};

TEST_P(BadBinds, ExitTwoNamingTheBadPart) {
  const BadBind& c = GetParam();
  test::NetworkDirs dirs;
  const std::string handmade = dirs.add_network("handmade");
  process::Options options;
  options.time_limit = std::chrono::seconds(60);
  const process::Result result = process::run({test::built_program("trel-backend"), "--bind", c.bind}, options);
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_NE(result.err.find(std::string("--bind \"") + c.bind + "\": "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
  EXPECT_TRUE(test::stored_instance_ids(handmade).empty());  // the start-up pass never ran
}

INSTANTIATE_TEST_SUITE_P(
    Bind, BadBinds,
    ::testing::Values(BadBind{"port_with_letters", "127.0.0.1:80x", "the port \"80x\" is not a number"},
                      BadBind{"port_too_large", "127.0.0.1:99999", "the port \"99999\" is not a number"},
                      BadBind{"port_just_too_large", "127.0.0.1:65536", "the port \"65536\" is not a number"},
                      BadBind{"negative_port", "127.0.0.1:-5", "the port \"-5\" is not a number"},
                      BadBind{"signed_port", "127.0.0.1:+80", "the port \"+80\" is not a number"},
                      BadBind{"port_with_blank", "127.0.0.1: 80", "the port \" 80\" is not a number"},
                      BadBind{"no_port", "127.0.0.1:", "the port is missing"},
                      BadBind{"no_colon", "127.0.0.1", "it is not HOST:PORT"},
                      BadBind{"empty", "", "it is not HOST:PORT"}, BadBind{"no_host", ":8000", "the host is missing"},
                      BadBind{"no_host_bad_port", ":80x", "the host is missing"},
                      BadBind{"bad_ipv4", "999.1.1.1:8000", "the host \"999.1.1.1\" is not an IPv4 address"},
                      BadBind{"short_ipv4", "127.1:8000", "the host \"127.1\" is not an IPv4 address"},
                      BadBind{"ipv6_without_brackets", "::1:8000", "an IPv6 address is written in brackets"},
                      BadBind{"ipv6_unclosed", "[::1:8000", "no closing \"]\""},
                      BadBind{"ipv4_in_brackets", "[127.0.0.1]:8000", "the host \"127.0.0.1\" is not an IPv6 address"},
                      BadBind{"ipv6_without_port", "[::1]", "no \":PORT\" follows the IPv6 address"},
                      BadBind{"ipv6_bad_port", "[::1]:0x50", "the port \"0x50\" is not a number"},
                      BadBind{"bad_host_name", "bad_host!:8000", "the host \"bad_host!\" is not a host name"},
                      BadBind{"host_name_bad_port", "localhost:99999", "the port \"99999\" is not a number"},
                      BadBind{"unknown_host", "no-such-host.invalid:8000",
                              "the host \"no-such-host.invalid\" cannot be resolved"}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs the binary with `args` (its output into a file of `dir`) until its log says where it
// listens, and returns that address; ends it with SIGTERM and expects status 0.
class ServiceRun {
 public:
  ServiceRun(const test::ScratchDir& dir, std::vector<std::string> args) : log_(dir.path() + "/service.log") {
    // The shell only sends the output to the file; the arguments pass through it as they are.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$TREL_TEST_LOG\" 2>&1",
                                  test::built_program("trel-backend")};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    options.capture_output = false;
    options.die_with_parent = true;
    options.env = {{"TREL_TEST_LOG", log_}, {"CACHED_DEVICE_DATA_DIR", dir.path()}};
    child_ = process::spawn(argv, options);
  }
  ~ServiceRun() {
    if (!child_.poll()) {
      child_.kill_group(SIGKILL);
      child_.wait();
    }
  }
  // The "HOST:PORT" of the log's "listening on" line, once it is there (nullopt if the service ends).
  std::optional<std::string> listening() {
    const std::regex line("listening on (\\S+)");
    std::optional<std::string> found;
    test::eventually([&] {
      std::ifstream in(log_);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch match;
      if (std::regex_search(text, match, line)) found = match[1];
      return found.has_value() || child_.poll().has_value();
    });
    return found;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  int stop() {
    ::kill(child_.pid(), SIGTERM);
    return child_.wait();
  }

 private:
  std::string log_;
  process::Child child_;
};

// True when the service at `host` (numeric) and `port` answers a request (a status line comes back).
bool answers(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{60, 0};  // a bound on a hang, not a timing
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool connected = false;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    connected = ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) == 1 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  std::string reply;
  if (connected) {
    const std::string request = "GET /run_modes HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[64];
      for (ssize_t n; reply.size() < 8 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
  }
  ::close(fd);
  return reply.rfind("HTTP/1.", 0) == 0;
}

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A --bind that can be listened on: the service listens where it says, on the port asked for or,
// for port 0, on the free port that it names.
struct GoodBind {
  const char* label;
  std::string bind;        // "PORT" stands for a free port
  std::string listens_on;  // a pattern of the address that the log names, "PORT" as above
  bool any_port = false;   // port 0: the log says that it chose a free port
  bool needs_ipv6 = false;
};

class GoodBinds : public ::testing::TestWithParam<GoodBind> {};

TEST_P(GoodBinds, ListensWhereItSays) {
  const GoodBind& c = GetParam();
  if (c.needs_ipv6 && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  test::NetworkDirs dirs;
  test::ScratchDir dir;
  const std::string port = std::to_string(test::free_port());
  auto with_port = [&](const std::string& text) { return std::regex_replace(text, std::regex("PORT"), port); };
  ServiceRun service(dir, {"--bind", with_port(c.bind)});
  const std::optional<std::string> said = service.listening();
  ASSERT_TRUE(said) << service.log();
  EXPECT_TRUE(std::regex_match(*said, std::regex(with_port(c.listens_on)))) << *said;
  const auto colon = said->rfind(':');
  std::string host = said->substr(0, colon);
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  const int listened = std::stoi(said->substr(colon + 1));
  EXPECT_GT(listened, 0);
  EXPECT_EQ(service.log().find("a free port") != std::string::npos, c.any_port) << service.log();
  // Answered (so also serving: a stop now is the service's own, not the signal's default).
  EXPECT_TRUE(answers(host, listened)) << *said;
  EXPECT_EQ(service.stop(), 0) << service.log();
}

INSTANTIATE_TEST_SUITE_P(Bind, GoodBinds,
                         ::testing::Values(GoodBind{"ipv4", "127.0.0.1:PORT", "127\\.0\\.0\\.1:PORT"},
                                           GoodBind{"ipv4_any_port", "127.0.0.1:0", "127\\.0\\.0\\.1:[0-9]+", true},
                                           GoodBind{"leading_zero", "127.0.0.1:0PORT", "127\\.0\\.0\\.1:PORT"},
                                           GoodBind{"host_name", "localhost:PORT", "(127\\.0\\.0\\.1|\\[::1\\]):PORT"},
                                           GoodBind{"ipv6", "[::1]:PORT", "\\[::1\\]:PORT", false, true},
                                           GoodBind{"ipv6_any_port", "[::1]:0", "\\[::1\\]:[0-9]+", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A start that fails to listen (the port is taken) ends with status 1 before the start-up pass:
// a network copied in by hand gets no instance id, and a temporary copy that a killed service left
// is still there.
TEST(StartThatFails, ChangesNoStoredData) {
  test::NetworkDirs dirs;
  const std::string handmade = dirs.add_network("handmade");
  const std::string leftover = dirs.network_file("other") + ".tmp-Ab12Cd";
  std::filesystem::copy_file(dirs.template_path(), leftover);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  test::ScratchDir cache;
  process::Options options;
  options.time_limit = std::chrono::seconds(60);
  options.env = {{"CACHED_DEVICE_DATA_DIR", cache.path()}};
  const process::Result result = process::run({test::built_program("trel-backend"), "--bind", taken}, options);
  ::close(holder);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE((result.out + result.err).find("cannot listen on " + taken), std::string::npos) << result.out << result.err;
  EXPECT_TRUE(test::stored_instance_ids(handmade).empty());
  EXPECT_TRUE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace trel
