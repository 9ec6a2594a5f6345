// Shared helpers of the resource system tests: requests to the service as (status, JSON body),
// a network's database opened beside the service for setting up rows and faults, the lumend
// stand-in run for a network so the service sees it running, and the network's notification
// history where the service serves it. Use from the test's threads (send is thread-safe).
#pragma once

#include <SQLiteCpp/Database.h>

#include <unistd.h>
#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "support/answers.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {

using Json = nlohmann::ordered_json;

inline Answer send(const ServiceProcess& service, const std::string& method, const std::string& path,
                   const Json& body = nullptr) {
  return send_to(service.port(), method, path, body);
}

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

// The lumend stand-in running with the network's file, so that the service sees the network run.
class RunningNetwork {
 public:
  explicit RunningNetwork(const std::string& network_file) {
    process::Options options;
    options.capture_output = false;
    options.die_with_parent = true;
    child_ = process::spawn({built_program("lumend"), "-c", network_file}, options);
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

}  // namespace trel::test

namespace trel::test {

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
