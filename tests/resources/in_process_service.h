// The application loaded onto an HTTP server inside the test binary, on a free loopback port of
// the binary's own network namespace: tests talk to it over HTTP like any client and can also look
// at the state it keeps in memory (the notification history, the heard-devices table). The
// application loads once per process, so there is one such service per test binary; set the
// environment it reads before the first call, from the test's main thread. The suites on it derive
// from InProcessSuite.
#pragma once

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "resources/resource_fixture.h"
#include "server/http_server.h"
#include "support/answers.h"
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

// A suite on the in-process service. The default set-up: real Redis (the running test on), with
// the service's TESTING setting off. A suite of its own set-up makes its folders
// (ResourceSuite::SetUpTestSuite) and then calls start() with its settings. The folders and
// settings are kept to the process's end, as the service is.
class InProcessSuite : public ResourceSuite {
 protected:
  static void SetUpTestSuite() {
    ResourceSuite::SetUpTestSuite();
    env->set("TESTING", "0");
    env->set("REDIS_HOST", "127.0.0.1");
    shared_redis();
    start();
  }
  // Sets `settings` in the environment that the service reads and loads the service on first use.
  static void start(const Settings& settings = {}) {
    for (const auto& [name, value] : settings) env->set(name, value);
    port_ = InProcessService::get().port();
  }
};

inline Answer send(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = nullptr) {
  return send_to(InProcessService::get().port(), method, path, body);
}

}  // namespace trel::test
