// trel-backend: the hosting HTTP server. Parses the command line, sets the log level, loads the
// application entry once and serves it until SIGINT or SIGTERM.
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "app.h"
#include "common/log.h"
#include "configs.h"

namespace {

httplib::Server* g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"TREL network manager back end"};
  std::string bind = "127.0.0.1:8000";
  std::string log_level = "info";
  // The HTTP layer gives each open connection a worker for as long as it stays open, idle keep-alive
  // time included: a pool well above the number of CPUs keeps browsers' idle connections from
  // stalling other clients.
  unsigned threads = std::max(128u, std::thread::hardware_concurrency() * 8);
  cli.add_option("--bind", bind, "listen address HOST:PORT")->capture_default_str();
  cli.add_option("--log-level", log_level, "trace, debug, info, warning, error, critical or off")
      ->capture_default_str();
  cli.add_option("--threads", threads, "worker threads serving requests")->check(CLI::Range(1u, 1024u))
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  auto colon = bind.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--bind needs HOST:PORT\n");
    return 2;
  }
  std::string host = bind.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(bind.substr(colon + 1));
  } catch (...) {
    std::fprintf(stderr, "--bind has a bad port: %s\n", bind.c_str());
    return 2;
  }
  try {
    trel::log::set_level(log_level);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000);
  // An idle keep-alive connection holds its worker until this many seconds pass.
  server.set_keep_alive_timeout(2);
  server.set_payload_max_length(trel::configs::MAX_REQUEST_BODY_BYTES());
  try {
    trel::app::load(server);
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(trel::log::get("server"), "the application could not be loaded: {}", e.what());
    return 1;
  }
  g_server = &server;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  // The HTTP layer listens with a backlog of 5: a burst of new connections (clients opening several
  // at once, keep-alive connections renewed after their last request) would lose SYNs and wait a
  // second for each retry. Listening again on the bound socket raises the backlog.
  int listen_socket = -1;
  server.set_socket_options([&listen_socket](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket = sock;
  });
  if (!server.bind_to_port(host, port) || ::listen(listen_socket, SOMAXCONN) != 0) {
    TREL_LOG_ERROR(trel::log::get("server"), "cannot listen on {}:{}", host, port);
    return 1;
  }
  TREL_LOG_INFO(trel::log::get("server"), "listening on {}:{}", host, port);
  if (!server.listen_after_bind()) {
    TREL_LOG_ERROR(trel::log::get("server"), "serving on {}:{} ended with an error", host, port);
    return 1;
  }
  return 0;
}
