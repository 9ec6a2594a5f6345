// TrelnetWatchThread: the run monitor of one started network. It waits 2 s, then follows the
// network process to its end: it publishes the network's status on "<name>:trelnet_status_channel"
// when a stop command is under way and again when the process has ended, settles the supervisor's
// autostart after the end, records "<name> stopped." (INFORMATION) and stops the network's workers.
//
// The monitor reaches its network through WatchedTrelnet, which the network model implements; so
// this module needs nothing of the model's module. Construct with std::make_shared; start() once
// from any thread; stopped_by_user may be set from any thread. An error in a step is logged and the
// remaining end steps still run, so the workers are always stopped and no registry entry is left.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_base.h"

namespace trel {

// What the run monitor asks of the network it watches. Implemented by models::TrelNetworkModel.
class WatchedTrelnet {
 public:
  virtual ~WatchedTrelnet() = default;
  virtual const std::string& network_name() const = 0;
  // Whether the network's configuration is still stored (a fresh directory scan finds it).
  virtual bool is_stored() = 0;
  virtual bool is_running() = 0;
  virtual bool is_shutting_down() = 0;
  // The text form of the network's instance id, or "".
  virtual std::string get_instance() = 0;
  // Exit status of the supervisor's status query, or null when no query can be formed.
  virtual std::optional<int> get_status_code() = 0;
  virtual void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update_immediately) = 0;
  virtual void stop_tracking_shutting_down_state() = 0;
  virtual void stop_threads() = 0;
  // The supervisor update of the network's own program, waited for, exit status ignored.
  virtual void run_supervisor_update() = 0;
  // True when the last stop command launched for the network has ended with a failure (the
  // supervisor could not be reached, say): the process it was meant to end may still run.
  virtual bool stop_command_failed() { return false; }
};

class TrelnetWatchThread : public ThreadBase {
 public:
  // Exit statuses of the supervisor's status query after which autostart is turned off.
  static constexpr std::array<int, 3> EXIT_CODES_THAT_PREVENT_RESTART = {0, 1, 3};
  static constexpr std::string_view STATUS_CHANNEL_SUFFIX = ":trelnet_status_channel";
  static constexpr std::string_view STOPPED_SUFFIX = " stopped.";

  // Keeps the network, reads its instance text (get_instance; its error fails the construction),
  // sets channel and stopped_by_user = false. Starts nothing.
  explicit TrelnetWatchThread(std::shared_ptr<WatchedTrelnet> trelnet);

  // Follows the process to its end and runs the end steps (see the file comment).
  void monitor_status();
  // Publishes {"name", "instance", "running", "shutting_down"} on channel while the network is
  // still stored; publishes nothing once it is gone.
  void send_status_message();

  const std::shared_ptr<WatchedTrelnet> trelnet;
  const std::string instance_id;
  const std::string channel;
  // Set by the network's stop before it launches the stop command, and cleared again when the stop
  // fails (the stop was never made, or its command failed while the process runs on); read after
  // the process ended.
  std::atomic<bool> stopped_by_user{false};
  // True once the end steps of the run are done and each of them held; false while the monitor
  // watches, and after an end step that failed (a program file that could not be written, a
  // supervisor that could not be reached): the next start of the network then makes them good.
  bool settled() const { return settled_.load(); }
  // True until monitor_status has seen the process end; from then on the monitor only settles the
  // run that has ended (its end steps), so a new start of the network needs a monitor of its own.
  bool is_watching() const { return watching_.load(); }

 protected:
  void run() override;

 private:
  std::atomic<bool> watching_{true};
  std::atomic<bool> settled_{false};
};

}  // namespace trel
