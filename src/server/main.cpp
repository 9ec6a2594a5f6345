// trel-backend: the hosting HTTP server. Parses the command line, sets the log level, listens,
// loads the application entry once and serves it until SIGINT or SIGTERM; then it stops accepting, lets the
// requests in flight finish (bounded) and ends with status 0.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "app.h"
#include "common/log.h"
#include "platform/configs.h"
#include "server/http_server.h"
#include "server/listen_address.h"
#include "server/memory_policy.h"
#include "server/service_notify.h"
#include "server/version.h"

namespace {

// Open connections each hold a descriptor: lift the soft limit to the hard one so that the
// connection cap, not the descriptor limit, is what bounds them.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Ends the process without running static destructors: background threads that are detached may
// still use the process-wide objects. Logs are flushed first.
[[noreturn]] void end_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  trel::web::memory_policy::apply_at_start();  // before any other thread allocates
  CLI::App cli{"TREL network manager back end"};
  std::string bind = "127.0.0.1:8000";
  std::string log_level = "info";
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // Chosen by measurement on this machine (15 cores; small replies against a static server, 32 and
  // 1024 connections, CPU per request beside the rates). Six loops: the routes that never block
  // are answered on the loops, which they keep busy, so their rate grows with the loops (four
  // served about twice the rate of two, six about a third more than four: the 404 page 0.74x ->
  // 1.0x a static server), while routes run on the workers lose a little with each more loop
  // that sleeps and wakes (the network list at 10 networks 0.63x -> 0.5x, still above the list's
  // other sizes); eight gave the loop routes no more. Six workers: each idle worker that a request
  // wakes costs more than a small handler, so 8 and 16 workers spent more CPU per request on the
  // routes they run (16 about twice as much) and the 404 probe's p99 beside a saturated list grew
  // with them; 4 and 6 spent the same, and six leave more room for handlers that wait on a
  // database or a child process while others run.
  unsigned threads = 6;
  unsigned loops = std::min(6u, cpus);
  cli.add_option(
         "--bind", bind,
         "listen address HOST:PORT: a host name, an IPv4 address or [IPv6 address], and a port (0: any free one)")
      ->capture_default_str();
  cli.add_option("--log-level", log_level, "trace, debug, info, warning, error, critical or off")
      ->capture_default_str();
  cli.add_option("--threads", threads, "worker threads running the request handlers that may block")
      ->check(CLI::Range(1u, 1024u))
      ->capture_default_str();
  cli.add_option("--loops", loops,
                 "event loops (one thread each) sharing the connections' I/O and the handlers that never block")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  cli.set_version_flag("--version", "trel-backend " + std::string(trel::web::VERSION), "print the version and exit");
  bool show_settings = false;
  cli.add_flag("--settings", show_settings,
               "print every setting with the value in force, its default and whether the environment set it, "
               "and exit");
  cli.footer(
      "Settings are environment variables of the names that --settings lists; an installation keeps them in "
      "/etc/default/trel-backend.");
  CLI11_PARSE(cli, argc, argv);
  if (show_settings) {
    std::fputs(trel::configs::settings_table().c_str(), stdout);
    return 0;
  }

  trel::web::HttpServer::Options options;
  try {
    const trel::web::ListenAddress address = trel::web::parse_listen_address(bind);
    options.host = address.host;
    options.port = address.port;
  } catch (const trel::web::BadListenAddress& e) {
    std::fprintf(stderr, "--bind \"%s\": %s\n", bind.c_str(), e.what());
    return 2;
  }
  try {
    trel::log::set_level(log_level);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  raise_descriptor_limit();

  namespace configs = trel::configs;
  options.loops = loops;
  options.threads = threads;
  options.max_body_bytes = configs::MAX_REQUEST_BODY_BYTES();
  options.max_buffered_body_bytes = configs::MAX_BUFFERED_BODY_BYTES();
  options.max_held_reply_bytes = configs::MAX_HELD_REPLY_BYTES();
  options.max_connections = configs::MAX_CONNECTIONS();
  options.head_timeout = configs::REQUEST_HEAD_TIMEOUT_SECONDS();
  options.body_timeout = configs::REQUEST_BODY_TIMEOUT_SECONDS();
  options.idle_timeout = configs::KEEP_ALIVE_IDLE_SECONDS();
  options.stop_timeout = configs::STOP_TIMEOUT_SECONDS();
  options.on_stop = trel::web::service_notify::stopping;
  auto logger = trel::log::get("server");
  // Never destroyed: the process ends by end_process(), and request threads may still run then.
  auto* server = new trel::web::HttpServer(options);
  // Listening comes first, so that a port taken or an address not of this host fails the start
  // before the application reads or writes anything; connections wait in the listen queue until
  // the application is loaded and the server accepts.
  try {
    server->listen();
    trel::app::load(*server);
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(logger, "the service could not start: {}", e.what());
    end_process(1);
  }
  TREL_LOG_INFO(logger, "listening on {}{}", trel::web::address_text(options.host, server->port()),
                options.port == 0 ? " (a free port, as port 0 asked)" : "");
  trel::web::service_notify::ready();
  trel::web::memory_policy::start_idle_trim();
  server->run();
  TREL_LOG_INFO(logger, "stopped");
  end_process(0);
}
