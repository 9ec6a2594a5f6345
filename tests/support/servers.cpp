/*
 * Starts real child processes, polls until they respond, and ends them when their owner is
 * destroyed. Each fixture builds its arguments, spawns the program and repeats a probe until it
 * succeeds or a deadline passes, which throws. The probes differ: a TCP connect for redis, a
 * supervisorctl command for supervisord, an HTTP reply for the service. The fixed redis port
 * relies on the private network namespace that the test main enters.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/paths.h"

namespace trel::test {
namespace {

void stop_child(process::Child& child) {
  // Nothing is signalled when no process was started or it has already ended.
  if (child.pid() <= 0 || child.poll()) return;
  child.kill_group(SIGTERM);
  // 100 polls 50 ms apart give the group about 5 seconds to end before SIGKILL.
  for (int i = 0; i < 100 && !child.poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!child.poll()) child.kill_group(SIGKILL);
  child.wait();
}

}  // namespace

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The clock is checked before the probe, so a limit of zero returns false without one connect;
  // wait_for_service probes first.
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
// One request that the service answers at once from memory.
bool answers(int port) { return http_send(port, "GET", "/run_modes", nullptr, std::chrono::seconds(1)).status != 0; }
}  // namespace

bool wait_for_service(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!answers(port)) {
    // Looked at only after a failed probe, which can itself wait a second for a reply, so the call
    // can outlast limit by about that much.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port at bind; getsockname then reads the choice back into
  // addr.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer() {
  process::Options options;
  options.die_with_parent = true;
  child_ = process::spawn({"redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                           "--dir", dir_.path(), "--daemonize", "no"},
                          options);
  if (!wait_for_port(6379)) throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() { stop_child(child_); }

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", "6379"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv).out;
}

void RedisServer::flush_all() const { cli({"FLUSHALL"}); }

int RedisServer::client_count() const {
  const std::string list = cli({"CLIENT", "LIST"});
  // CLIENT LIST gives one line per connection, redis-cli's own among them: three lines mean two
  // other clients.
  return static_cast<int>(std::count(list.begin(), list.end(), '\n')) - 1;
}

int RedisServer::subscriber_count() const {
  std::istringstream list(cli({"CLIENT", "LIST"}));
  int n = 0;
  for (std::string line; std::getline(list, line);) {
    // A line is skipped only when both counts are zero. The space before sub= keeps the search
    // from matching inside psub=, so a client with sub=1 psub=0 is counted and one with sub=0
    // psub=0 is not.
    if (line.find(" sub=0 ") == std::string::npos || line.find(" psub=0 ") == std::string::npos) ++n;
  }
  return n;
}

int RedisServer::pattern_subscriptions() const { return std::stoi(cli({"PUBSUB", "NUMPAT"})); }

int thread_count(int pid) {
  int n = 0;
  // Each entry is one thread at the time of reading; the iterator throws when the process is gone.
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

RedisServer& shared_redis() {
  // Built on the first call; if the start throws, the next call tries again.
  static RedisServer server;
  return server;
}

// The folders come before the start because the config names them for included programs and child
// logs. The variable is set last, once supervisord answers; start() passes the config path itself
// and does not need it.
Supervisord::Supervisord() {
  const std::string d = dir_.path();
  dir_.sub("conf.d");
  dir_.sub("logs");
  config_path_ = dir_.write("supervisord.conf",
                            "[unix_http_server]\nfile=" + d +
                                "/supervisor.sock\n\n"
                                "[supervisord]\nlogfile=" +
                                d + "/supervisord.log\npidfile=" + d + "/supervisord.pid\nchildlogdir=" + d +
                                "/logs\nnodaemon=true\n\n"
                                "[rpcinterface:supervisor]\n"
                                "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n"
                                "[supervisorctl]\nserverurl=unix://" +
                                d +
                                "/supervisor.sock\n\n"
                                "[include]\nfiles = " +
                                d + "/conf.d/*.conf\n");
  start();
  env_.set("SUPERVISORCTL_CONFIG", config_path_);
}

void Supervisord::start() {
  process::Options options;
  options.die_with_parent = true;
  const char* path = std::getenv("PATH");
  // The build tree's bin folder goes first, so a program named without a path is found there
  // before the system's folders.
  options.env = {{"PATH", binary_dir() + "/bin:" + (path ? path : "/usr/bin:/bin")}};
  child_ = process::spawn({"supervisord", "-n", "-c", config_path_}, options);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid command exits with 0 only once the daemon answers on its socket.
  while (ctl({"pid"}).exit_code != 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("supervisord did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Supervisord::kill_and_start_again() {
  kill();
  start();
}

// Signals the one pid and not its group, so the programs it started survive. The wait makes sure
// that it has ended before start() runs again.
void Supervisord::kill() {
  ::kill(child_.pid(), SIGKILL);
  child_.wait();
}

Supervisord::~Supervisord() { stop_child(child_); }

process::Result Supervisord::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"supervisorctl", "-c", config_path_};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv);
}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::vector<std::string> extra_args)
    : port_(free_port()) {
  process::Options options;
  options.die_with_parent = true;
  options.capture_output = false;
  // The caller's entry wins even when its value is empty, because only its presence is checked.
  if (!env.count("CACHED_DEVICE_DATA_DIR")) options.env.emplace_back("CACHED_DEVICE_DATA_DIR", cache_dir_.path());
  for (auto& [k, v] : env) options.env.emplace_back(k, v);
  std::vector<std::string> argv = {built_program("trel-backend"), "--bind", "127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = process::spawn(argv, options);
  // Up to a minute for the start-up; a service that ends on the way is reported at once. The
  // service listens before it loads (connections wait in the listen queue meanwhile), so it has
  // started once it answers a request, not once a connection is taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answers(port_)) {
    if (auto code = child_.poll()) {
      throw std::runtime_error("the service ended during its start-up with exit code " + std::to_string(*code));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ServiceProcess::stop(int signal) {
  if (auto code = child_.poll()) return *code;
  ::kill(child_.pid(), signal);
  // 1200 polls 50 ms apart make up the minute.
  for (int i = 0; i < 1200 && !child_.poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto code = child_.poll()) return *code;
  // Past the minute the group gets SIGTERM and, about 5 seconds later, SIGKILL, so the code
  // returned can stem from those signals and not from the one asked for.
  stop_child(child_);
  return child_.wait();
}

ServiceProcess::~ServiceProcess() { stop_child(child_); }

}  // namespace trel::test
