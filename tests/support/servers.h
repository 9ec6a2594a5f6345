// Real servers for tests, started inside the test binary's own network namespace and stopped when
// the fixture object ends (or the binary exits). Use from the test's main thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/scratch.h"

namespace trel::test {

// True when something accepts a TCP connection on 127.0.0.1:port now (no wait).
bool can_connect(int port);
// True once something accepts TCP connections on 127.0.0.1:port (waits up to `limit`).
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// True once the service on 127.0.0.1:port answers a request (waits up to `limit`). The service
// listens before it loads, so a connection that is taken does not yet mean that it has started.
bool wait_for_service(int port, std::chrono::milliseconds limit = std::chrono::seconds(60));
// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// redis-server on 127.0.0.1:6379 without persistence.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  int port() const { return 6379; }
  // Empties every database (FLUSHALL).
  void flush_all() const;
  // Runs redis-cli with the given arguments and returns its standard output.
  std::string cli(const std::vector<std::string>& args) const;
  // The client connections that the server holds now, the asking one not counted (CLIENT LIST).
  int client_count() const;
  // Those of them that hold a subscription (a channel or a pattern).
  int subscriber_count() const;
  // The pattern subscriptions that the server holds now, over all its clients (PUBSUB NUMPAT).
  int pattern_subscriptions() const;

 private:
  ScratchDir dir_;
  process::Child child_;
};

// The one redis-server of this test binary, started on first use, stopped at exit.
RedisServer& shared_redis();

// supervisord with its own config, socket, include folder and logs, and lumend's folder first on
// its PATH. Sets SUPERVISORCTL_CONFIG for the code under test while it lives.
class Supervisord {
 public:
  Supervisord();
  ~Supervisord();
  const std::string& config_path() const { return config_path_; }
  // The folder whose "*.conf" files supervisord includes.
  std::string include_dir() const { return dir_.path() + "/conf.d"; }
  std::string log_dir() const { return dir_.path() + "/logs"; }
  // supervisord's own log (what it spawned, stopped and was asked to update).
  std::string log_path() const { return dir_.path() + "/supervisord.log"; }
  // supervisorctl -c <config> <args...>.
  process::Result ctl(const std::vector<std::string>& args) const;
  // Kills supervisord alone (SIGKILL), as a crash would: the programs it ran keep running, orphaned
  // (the caller ends them). Then starts it again with the same config, which starts the programs
  // marked autostart once more.
  void kill_and_start_again();
  // The two halves of kill_and_start_again, for a test that looks at the service in between.
  void kill();
  void start_again() { start(); }
  int pid() const { return child_.pid(); }

 private:
  void start();

  ScratchDir dir_;
  std::string config_path_;
  process::Child child_;
  ScopedEnv env_;
};

// The number of threads of process `pid` now (the entries of /proc/<pid>/task).
int thread_count(int pid);

// The service binary (bin/trel-backend) on a free loopback port with the given extra environment;
// constructed once the service answers a request.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::map<std::string, std::string> env = {}, std::vector<std::string> extra_args = {});
  ~ServiceProcess();
  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  std::string host() const { return "127.0.0.1"; }
  // Sends `signal` to the service and waits (up to a minute) for its end; returns its exit code.
  int stop(int signal);

 private:
  int port_;
  ScratchDir cache_dir_;  // the service's cache snapshots, unless the caller's environment names a folder
  process::Child child_;
};

}  // namespace trel::test
