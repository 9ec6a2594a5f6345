#include "trelnet_watch_thread.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text_form.h"
#include "kv_handler.h"
#include "models/notifications.h"
#include "platform/configs.h"

namespace trel {
namespace {

constexpr std::chrono::milliseconds START_DELAY{2000};
constexpr std::chrono::milliseconds POLL_INTERVAL{100};

std::shared_ptr<spdlog::logger> logger() { return log::get("trelnet_watch_thread"); }

// Runs one end step; an error is logged and the next step still runs. True when the step held.
bool attempt(std::string_view step, const std::string& network, const std::function<void()>& action) {
  try {
    action();
    return true;
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(logger(), "{} of TRELNet {} failed: {}", step, network, e.what());
    return false;
  }
}

}  // namespace

TrelnetWatchThread::TrelnetWatchThread(std::shared_ptr<WatchedTrelnet> watched)
    : ThreadBase("trelnet_watch_thread"),
      trelnet(std::move(watched)),
      instance_id(trelnet->get_instance()),
      channel(trelnet->network_name() + std::string(STATUS_CHANNEL_SUFFIX)) {}

void TrelnetWatchThread::run() {
  std::this_thread::sleep_for(START_DELAY);
  monitor_status();
}

void TrelnetWatchThread::monitor_status() {
  const std::string& name = trelnet->network_name();
  try {
    for (;;) {
      while (trelnet->is_running() && !trelnet->is_shutting_down()) std::this_thread::sleep_for(POLL_INTERVAL);
      // A status message that cannot be sent does not end the watch: the end steps wait for the end.
      if (trelnet->is_shutting_down()) attempt("publishing the status", name, [&] { send_status_message(); });
      while (trelnet->is_running() && trelnet->is_shutting_down()) std::this_thread::sleep_for(POLL_INTERVAL);
      if (!trelnet->is_running()) break;
      // The stop command has ended and the process runs on. A stop command that failed stopped
      // nothing: the run goes on as one that no user stopped, and the monitor watches it as before.
      if (trelnet->stop_command_failed() && stopped_by_user.exchange(false)) {
        TREL_LOG_WARN(logger(), "the stop command of TRELNet {} failed; its process runs on", name);
      }
    }
  } catch (const std::exception& e) {
    // The process can no longer be followed; the end steps still run so that nothing of the
    // network's run is left behind.
    TREL_LOG_ERROR(logger(), "watching TRELNet {} failed: {}", name, e.what());
  }
  watching_.store(false);
  bool held = true;
  if (!configs::TESTING()) {
    held = attempt("settling autostart", name, [&] {
      const std::optional<int> code = trelnet->get_status_code();
      const bool known_exit_reason = code && std::find(EXIT_CODES_THAT_PREVENT_RESTART.begin(),
                                                       EXIT_CODES_THAT_PREVENT_RESTART.end(),
                                                       *code) != EXIT_CODES_THAT_PREVENT_RESTART.end();
      const bool by_user = stopped_by_user.load();
      if (!by_user && known_exit_reason) trelnet->replace_in_conf_file("autostart=true", "autostart=false", false);
      if (by_user || known_exit_reason) trelnet->run_supervisor_update();
    });
  }
  attempt("forgetting the stop command", name, [&] { trelnet->stop_tracking_shutting_down_state(); });
  attempt("publishing the status", name, [&] { send_status_message(); });
  attempt("recording the stop", name, [&] {
    models::NotificationsModel::append_notification(name, models::NotificationClassification::INFORMATION,
                                                    name + std::string(STOPPED_SUFFIX));
  });
  held = attempt("stopping the workers", name, [&] { trelnet->stop_threads(); }) && held;
  settled_.store(held);
}

void TrelnetWatchThread::send_status_message() {
  if (!trelnet->is_stored()) return;
  nlohmann::ordered_json message;
  message["name"] = trelnet->network_name();
  message["instance"] = instance_id;
  message["running"] = trelnet->is_running();
  message["shutting_down"] = trelnet->is_shutting_down();
  KvHandler::reliable_publish(channel, text::json_dumps(message));
}

}  // namespace trel
