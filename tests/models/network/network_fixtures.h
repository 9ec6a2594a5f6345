// Fixtures for the network instance tests: stand-ins for outside commands first on PATH, and the
// folders and settings of supervisor program files, the program template and the network logs.
// Use from the test's main thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "models/network/trel_network_description.h"
#include "models/network/trel_networks.h"
#include "support/answers.h"
#include "support/network_db.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::models {
// Test failures show a reply pair as its status and JSON body.
inline void PrintTo(const ReplyPair& reply, std::ostream* os) { *os << reply.status << " " << reply.body.dump(); }
}  // namespace trel::models

namespace trel::test {

// The model's names, as the network model tests use them.
using models::ReplyPair;
using models::TrelNetworkModel;
using models::TrelNetworkRegistry;
using models::TrelNetworkRunAccess;
using models::TrelNetworkRuns;
namespace network_description = models::network_description;

// The reply pair {"message": text} with `status`, as the model answers with a message.
inline ReplyPair message(std::string_view text, int status) {
  return {nlohmann::ordered_json{{"message", text}}, status};
}

// Stand-ins for outside commands (supervisorctl, sudo, systemctl, ...), put first on PATH while the
// object lives. Each records its name and its arguments, one per line, into a shared log, writes
// the line FAKE_<NAME>_STDOUT to its standard output and FAKE_<NAME>_STDERR to its standard error
// when they are set, and exits with the code in FAKE_<NAME>_EXIT, 0 when unset (<NAME>: upper
// case, "-" as "_").
class FakeCommands {
 public:
  explicit FakeCommands(const std::vector<std::string>& names);
  // Every call so far: {command name, argument...}, in call order.
  std::vector<std::vector<std::string>> calls() const;
  // The calls of one command, without its name.
  std::vector<std::vector<std::string>> calls_of(const std::string& name) const;
  void clear() const;
  const std::string& bin_dir() const { return bin_; }

 private:
  ScratchDir dir_;
  ScopedEnv env_;
  std::string bin_;
  std::string log_;
};

// The project's supervisor program template (config/lumend.conf.template) with its placeholders
// filled as scripts/run.sh fills them.
std::string project_template(const std::string& lumend, const std::string& network_dir, const std::string& log_prefix);

// Folders for program files and logs, a template, and a kernel version file; SUPERVISOR_PREFIX,
// BASE_SUPERVISOR_CONF_PATH, TREL_LOG_PATH and KERNEL_VERSION_PATH point at them while the object
// lives. Program files go to `conf_dir` (a supervisord include folder, or a scratch folder).
class ProgramDirs {
 public:
  ProgramDirs(const std::string& conf_dir, const std::string& template_text, const std::string& kernel_text);
  std::string conf_path(const std::string& name) const { return conf_dir_ + "/lumend-" + name + ".conf"; }
  std::string log_path(const std::string& name) const { return log_prefix_ + name + ".log"; }
  const std::string& template_path() const { return template_path_; }
  const std::string& log_prefix() const { return log_prefix_; }
  void set_template(const std::string& text) const;
  void set_kernel(const std::string& text) const;

 private:
  ScratchDir dir_;
  ScopedEnv env_;
  std::string conf_dir_;
  std::string template_path_;
  std::string log_prefix_;
  std::string kernel_path_;
};

// The channels of a network's worker threads, in THREAD_CLASSES order (its notification thread's
// channel is "<name>:notification_channel").
inline std::vector<std::string> worker_channels(const std::string& name) {
  static const std::vector<std::string> suffixes = {":device_connectivity_channel",
                                                    ":device_status_channel",
                                                    ":firmware_update_channel",
                                                    ":firmware_version_channel",
                                                    ":instance_id_channel",
                                                    ":last_known_positions_channel",
                                                    ":log_channel",
                                                    ":rx_tx_lock_channel",
                                                    ":calibration_status_channel",
                                                    ":calibration_verification_status_channel",
                                                    ":persistent_properties_channel"};
  std::vector<std::string> out;
  for (const auto& s : suffixes) out.push_back(name + s);
  return out;
}

// How many listeners a message on each worker channel of the network reaches now, plus its
// notification channel (12 for a network with all its threads); -1 when the store does not
// answer. `cli` runs redis-cli against the store with the given arguments and returns its output.
inline int subscribed_threads(const std::string& name,
                              const std::function<std::string(const std::vector<std::string>&)>& cli) {
  std::vector<std::string> channels = worker_channels(name);
  channels.push_back(name + ":notification_channel");
  int n = 0;
  for (const auto& channel : channels) {
    try {
      n += std::stoi(cli({"PUBLISH", channel, "[]"}));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return n;
}

// The ids of the lumend processes that run network `name` (its file on their command line), found
// in /proc: they may be the supervisor's or left by one that ended.
std::vector<int> network_processes(const std::string& name);

// The stage of the tests of the network life cycle over REST (the service is a child process): a
// supervisor running the lumend stand-in for a network folder of the test's own, the project's
// program template and a stand-in systemctl. The stand-in ends on its own, with status 0, once the
// file exit_file() exists. Requests wait up to `deadline`, which outlasts a start or a stop.
class SupervisedNetworksTest : public ::testing::Test {
 protected:
  explicit SupervisedNetworksTest(std::chrono::seconds deadline);

  // One request to the service on `port`.
  Answer send(int port, const std::string& method, const std::string& path,
              const nlohmann::ordered_json& body = nullptr) const;
  // A life-cycle action ("start", "stop") on network `name`.
  Answer action(int port, const std::string& name, const std::string& verb) const;
  // Waits until network `name` is described with these "running" and "shutting_down".
  bool wait_state(int port, const std::string& name, bool running, bool shutting_down = false) const;
  std::string exit_file() const { return scratch.path() + "/exit"; }

  const std::chrono::seconds deadline;
  ScratchDir scratch;
  ScopedEnv lumend_env{"LUMEND_EXIT_FILE", exit_file()};
  NetworkDirs dirs;
  Supervisord supervisor;
  ProgramDirs program{supervisor.include_dir(), "", "Linux version 6.1 (Ubuntu 22.04)"};
  FakeCommands fake{{"systemctl"}};
};

}  // namespace trel::test
