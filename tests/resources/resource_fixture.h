// The harness of the resource system tests. `ResourceSuite` is the one base of a suite on the
// service: network folders of the suite's own (made by its SetUpTestSuite, which a suite calls
// first), and requests to the suite's service answered as (status, JSON body) or as the whole
// reply. `ServiceSuite` runs the service binary in a child process of the test binary's network
// namespace; `InProcessSuite` (resources/in_process_service.h) serves the application inside the
// test binary. Beside them: a network's database opened for setting up rows and faults, the
// lumend stand-in run for a network so the service sees it running, and the network's
// notification history. Set-up and tear-down on the test's main thread; the requests from any
// thread (send is thread-safe).
#pragma once

#include <SQLiteCpp/Database.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "support/answers.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {

using Json = nlohmann::ordered_json;

// Settings given to the service (environment variable names and values).
using Settings = std::map<std::string, std::string>;

// A test suite on one service reached on a loopback port, with network folders of its own.
class ResourceSuite : public ::testing::Test {
 public:
  // The port of the suite's service (0 before it starts).
  static int service_port() { return port_; }

 protected:
  // The suite's network folders, and an environment override that the suite may add to.
  static void SetUpTestSuite() {
    dirs = new NetworkDirs();
    env = new ScopedEnv();
  }

  // One request, answered as (status, JSON body).
  static Answer send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return send_to(port_, method, path, body);
  }
  // One request answered as the whole reply (raw body and headers too).
  static HttpReply request(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return http_send(port_, method, path, body);
  }
  // The same with a raw body sent as JSON.
  static HttpReply request_raw(const std::string& method, const std::string& path, const std::string& body = "") {
    return http_send_raw(port_, method, path, body);
  }
  // The notification history of the network as the service serves it (null when the reply has none).
  static Json notifications(const std::string& network) { return notification_history(port_, network); }

  static inline NetworkDirs* dirs = nullptr;
  static inline ScopedEnv* env = nullptr;
  static inline int port_ = 0;
};

// A suite on the service binary in a child process, started with the suite's settings once its
// networks are in place and stopped with the suite.
class ServiceSuite : public ResourceSuite {
 protected:
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    delete env;
    env = nullptr;
    delete dirs;
    dirs = nullptr;
  }
  // Starts the service with `settings` (beside the environment of the test binary); a service
  // already running is stopped first.
  static void start(Settings settings = {}) {
    delete service;
    service = nullptr;
    settings_ = std::move(settings);
    service = new ServiceProcess(settings_);
    port_ = service->port();
  }
  // Stops the service and starts it again with the same settings.
  static void restart() {
    delete service;
    service = nullptr;
    start(settings_);
  }

  static inline ServiceProcess* service = nullptr;

 private:
  static inline Settings settings_;
};

// A test on a service of its own: fresh network folders for each test, the service binary started
// by the test (start(); again with other settings to restart it) and stopped after it.
class ServiceTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override { ResourceSuite::SetUpTestSuite(); }
  void TearDown() override { ServiceSuite::TearDownTestSuite(); }
};

// The service's TSAN_OPTIONS (used only by a ThreadSanitizer build): stop at the first race, so
// that every later request of the test fails.
inline std::string tsan_options() { return "halt_on_error=1"; }

// A network name that no other test on the machine uses (the running test walks every process).
inline std::string unique_network(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

// Runs SQL on a network's database file (triggers that make a step fail, rows to set up).
inline void exec_sql(const std::string& file, const std::string& sql) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec(sql);
}

// The lumend stand-in running with the network's file, so that the service sees the network run
// (its TESTING setting must be off), until the object ends.
class RunningNetwork {
 public:
  explicit RunningNetwork(const std::string& network_file) {
    process::Options options;
    options.capture_output = false;
    options.die_with_parent = true;
    child_ = process::spawn({built_program("lumend"), "-c", network_file}, options);
  }
  // The same, waiting until the suite's service describes network `name` as running.
  RunningNetwork(const std::string& name, const std::string& network_file) : RunningNetwork(network_file) {
    const bool running = eventually(
        [&] {
          return send_to(ResourceSuite::service_port(), "GET", "/trelnets/" + name).body["trelnet"]["running"] == true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!running) ADD_FAILURE() << "the network " << name << " does not count as running";
  }
  ~RunningNetwork() {
    child_.kill_group(SIGTERM);
    child_.wait();
  }

 private:
  process::Child child_;
};

// The newest notification of the network's history as the service serves it, or nullopt while
// the service serves no history (the notification resources are a module of their own).
inline std::optional<Json> last_notification(const ServiceProcess& service, const std::string& network) {
  Answer listed = send(service, "GET", "/trelnets/" + network + "/notifications");
  if (listed.status != 200 || !listed.body.contains("notifications") || !listed.body["notifications"].is_array()) {
    return std::nullopt;
  }
  const Json& history = listed.body["notifications"];
  if (history.empty()) return Json(nullptr);
  return history.back();
}

// Checks that the reply's outcome is the newest notification of the network's history, with the
// read flag that its class gives, where the service serves the history.
inline void expect_recorded(const ServiceProcess& service, const std::string& network, const Answer& answer) {
  auto last = last_notification(service, network);
  if (!last || !answer.body.contains("classification") || answer.body["classification"] == 4) return;
  ASSERT_TRUE(last->is_object()) << "nothing recorded for " << answer.body.dump();
  EXPECT_EQ((*last)["message"], answer.body["message"]);
  EXPECT_EQ((*last)["classification"], answer.body["classification"]);
  EXPECT_EQ((*last)["read"], answer.body["classification"] == 3);
}

}  // namespace trel::test
