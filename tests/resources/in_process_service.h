// The application loaded onto an HTTP server inside the test binary, on a free loopback port of
// the binary's own network namespace: tests talk to it over HTTP like any client and can also look
// at the state it keeps in memory (the notification history, the heard-devices table). The
// application loads once per process, so there is one such service per test binary; set the
// environment it reads before the first call, from the test's main thread.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "common/process.h"
#include "server/http_server.h"
#include "support/answers.h"
#include "support/http_client.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {

class InProcessService {
 public:
  // Loads the application and starts serving it, on first use; never stopped.
  static InProcessService& get() {
    static InProcessService* service = new InProcessService();
    return *service;
  }
  int port() const { return port_; }

 private:
  InProcessService() : server_(web::HttpServer::Options{.threads = 64}) {
    app::load(server_);
    server_.listen();  // any free loopback port
    port_ = server_.port();
    listener_ = std::thread([this] { server_.run(); });  // serves until the process ends
    if (!wait_for_port(port_)) throw std::runtime_error("the in-process service does not answer");
  }

  web::HttpServer server_;
  int port_ = 0;
  std::thread listener_;
};

// A test suite on the in-process service with real Redis (the running test on) and network folders
// of its own, set up once for the suite and kept to the process's end, as the service is.
class InProcessSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs = new NetworkDirs();
    env = new ScopedEnv("TESTING", "0");
    env->set("REDIS_HOST", "127.0.0.1");
    shared_redis();
    InProcessService::get();
  }

  static inline NetworkDirs* dirs = nullptr;
  static inline ScopedEnv* env = nullptr;
};

inline Answer send(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = nullptr) {
  return send_to(InProcessService::get().port(), method, path, body);
}

// The network program stand-in running with the network's file, as the supervisor would run it;
// the network counts as running (the service's TESTING setting must be off) until the object ends.
class RunningNetwork {
  static process::Options quiet() {
    process::Options options;
    options.capture_output = false;
    return options;
  }

 public:
  RunningNetwork(const std::string& name, const std::string& file)
      : child_(process::spawn({built_program("lumend"), "-c", file}, quiet())) {
    for (int i = 0; i < 200; ++i) {
      if (send("GET", "/trelnets/" + name).body["trelnet"]["running"] == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the network " << name << " does not count as running";
  }
  ~RunningNetwork() {
    child_.kill_group(SIGTERM);
    child_.wait();
  }

 private:
  process::Child child_;
};

}  // namespace trel::test
