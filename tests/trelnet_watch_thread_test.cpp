// The run monitor's end steps, driven through a stand-in network, with a real redis-server for the
// status messages.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "kv_handler.h"
#include "models/notifications.h"
#include "support/scratch.h"
#include "support/servers.h"
#include "trelnet_watch_thread.h"

namespace trel::test {
namespace {

using namespace std::chrono_literals;

// A network that has stopped running, recording what the monitor asks of it.
class FakeNetwork : public WatchedTrelnet {
 public:
  explicit FakeNetwork(std::string name) : name_(std::move(name)) {}
  const std::string& network_name() const override { return name_; }
  bool is_stored() override { return fail_or("is_stored", stored); }
  // Running for the first `running_answers` questions, then ended.
  bool is_running() override {
    // The throw check comes first, so a set failure leaves the count alone. Each true answer uses
    // up one: with running_answers at 4, the fifth question is the first to get false, and the
    // count stays at 0 from then on.
    if (!fail_or("is_running", false) && running_answers > 0) {
      --running_answers;
      return true;
    }
    return false;
  }
  // Shutting down while `shutting_down` is set, or for the next `shutting_down_answers` questions.
  bool is_shutting_down() override {
    // The fixed flag wins over the countdown and leaves it untouched, so a test sets one or the
    // other.
    if (fail_or("is_shutting_down", shutting_down)) return true;
    if (shutting_down_answers > 0) {
      --shutting_down_answers;
      return true;
    }
    return false;
  }
  bool stop_command_failed() override { return stop_failed; }
  std::string get_instance() override { return "INST"; }
  std::optional<int> get_status_code() override {
    record("get_status_code");
    // Runs on the caller's thread after the call is recorded and before a set failure is thrown,
    // so a test can look at the monitor at the moment its end steps begin.
    if (on_status_query) on_status_query();
    if (throws.count("get_status_code")) throw Error("status failed");
    return status_code;
  }
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update) override {
    record("replace " + std::string(old_str) + " " + std::string(new_str) + (update ? " update" : " no-update"));
  }
  void stop_tracking_shutting_down_state() override { record("stop_tracking"); }
  void stop_threads() override { record("stop_threads"); }
  void run_supervisor_update() override { record("update"); }

  std::vector<std::string> calls() {
    // Returns a copy made under the lock, because a started monitor may record from another thread
    // while the test reads.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool stored = true;
  std::atomic<int> running_answers{0};
  bool shutting_down = false;
  std::atomic<int> shutting_down_answers{0};
  bool stop_failed = false;
  std::optional<int> status_code;
  // Names of methods that shall throw. Only is_stored, is_running, is_shutting_down and
  // get_status_code look here; any other name has no effect.
  std::set<std::string> throws;
  std::function<void()> on_status_query;

 private:
  // Does not record the question, so the polling of is_running, is_shutting_down and is_stored
  // never shows up in calls().
  bool fail_or(const std::string& what, bool answer) {
    if (throws.count(what)) throw Error(what + " failed");
    return answer;
  }
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class WatchTest : public ::testing::Test {
 protected:
  // The member below is initialised before this body runs, so the TESTING setting is already in
  // place when the shared server is asked for.
  WatchTest() { shared_redis(); }
  ScopedEnv testing{"TESTING", std::nullopt};

  bool stopped_notice(const std::string& name) {
    // Notices are looked up by network name, so tests that check for one use names of their own; a
    // shared name could let an earlier test's notice satisfy a later check.
    for (const auto& n : models::NotificationsModel::get_notifications(name)) {
      if (n["message"] == name + " stopped." && n["classification"] == 3) return true;
    }
    return false;
  }
};

TEST_F(WatchTest, EndStepsByOriginAndExitStatus) {
  struct Case {
    bool by_user;
    std::optional<int> status;
    std::vector<std::string> settle;  // the calls between the status query and the bookkeeping
  };
  const std::vector<std::string> off = {"replace autostart=true autostart=false no-update", "update"};
  // An end no user asked for turns autostart off only for exit status 0, 1 or 3; with 2 or no
  // status the supervisor is left alone. After a user's stop the status makes no difference: 7
  // gives a plain update, just as 0 does.
  const std::vector<Case> cases = {
      {false, 0, off},           {false, 1, off},       {false, 3, off},       {false, 2, {}},
      {false, std::nullopt, {}}, {true, 0, {"update"}}, {true, 7, {"update"}}, {true, std::nullopt, {"update"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "wt" + std::to_string(n++);
    auto network = std::make_shared<FakeNetwork>(name);
    network->status_code = c.status;
    auto monitor = std::make_shared<TrelnetWatchThread>(network);
    monitor->stopped_by_user = c.by_user;
    // Called directly rather than through start(), so the end steps have run on this thread when
    // it returns and the calls can be compared without waiting.
    monitor->monitor_status();
    std::vector<std::string> expected = {"get_status_code"};
    expected.insert(expected.end(), c.settle.begin(), c.settle.end());
    expected.insert(expected.end(), {"stop_tracking", "stop_threads"});
    EXPECT_EQ(network->calls(), expected) << name;
    EXPECT_TRUE(stopped_notice(name)) << name;
  }
}

TEST_F(WatchTest, TestingModeSkipsTheSupervisor) {
  ScopedEnv on("TESTING", "1");
  auto network = std::make_shared<FakeNetwork>("wttest");
  network->status_code = 0;
  std::make_shared<TrelnetWatchThread>(network)->monitor_status();
  // Even the status query is missing here, while the bookkeeping of the last two steps still takes
  // place.
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"stop_tracking", "stop_threads"}));
}

TEST_F(WatchTest, ErrorsDoNotKeepTheWorkersRunning) {
  auto network = std::make_shared<FakeNetwork>("wterr");
  // is_running throws at every question, so this test ends only because the monitor does not keep
  // polling after such an error. The failed status query still appears below, since it is recorded
  // before it throws, but no supervisor call follows it.
  network->throws = {"is_running", "get_status_code"};
  std::make_shared<TrelnetWatchThread>(network)->monitor_status();
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"get_status_code", "stop_tracking", "stop_threads"}));
  EXPECT_TRUE(stopped_notice("wterr"));
}

TEST_F(WatchTest, AStatusMessageThatFailsDoesNotCutTheWatchShort) {
  // Shutting down while the process still runs; the status message cannot be sent.
  auto network = std::make_shared<FakeNetwork>("wtpub");
  network->running_answers = 4;
  network->shutting_down = true;
  network->throws = {"is_stored"};
  network->status_code = 3;
  auto monitor = std::make_shared<TrelnetWatchThread>(network);
  monitor->stopped_by_user = true;
  monitor->monitor_status();
  // The count drops only when the monitor asks, so 0 means all four running answers were used up
  // although sending the status failed.
  EXPECT_EQ(network->running_answers.load(), 0);  // followed the process to its end
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"get_status_code", "update", "stop_tracking", "stop_threads"}));
  EXPECT_TRUE(stopped_notice("wtpub"));
}

// A stop command that ended with a failure while the process runs on stopped nothing: the monitor
// goes on watching, and the later end of the process is one that no user asked for.
TEST_F(WatchTest, AStopCommandThatFailedLeavesTheRunUnstopped) {
  auto network = std::make_shared<FakeNetwork>("wtfail");
  // There are more running answers than shutting-down answers, so the monitor gets to see a
  // process that still runs with no shutdown in progress, which is the state in which a failed
  // stop command matters.
  network->running_answers = 8;
  network->shutting_down_answers = 2;
  network->stop_failed = true;
  network->status_code = 0;
  auto monitor = std::make_shared<TrelnetWatchThread>(network);
  monitor->stopped_by_user = true;
  monitor->monitor_status();
  EXPECT_EQ(network->running_answers.load(), 0);  // followed the process to its end
  EXPECT_FALSE(monitor->stopped_by_user.load());
  // With status 0, a run still marked as stopped by the user would give only "update". The
  // autostart replacement shows that the mark was cleared before the end steps chose what to do.
  EXPECT_EQ(network->calls(),
            (std::vector<std::string>{"get_status_code", "replace autostart=true autostart=false no-update", "update",
                                      "stop_tracking", "stop_threads"}));
  EXPECT_TRUE(monitor->settled());
}

// The monitor tells whether its end steps all held, so that the next start makes a failed one good.
TEST_F(WatchTest, AFailedEndStepLeavesTheRunUnsettled) {
  for (const std::string failing : {"", "get_status_code"}) {
    auto network = std::make_shared<FakeNetwork>("wtsettle");
    network->status_code = 0;
    if (!failing.empty()) network->throws = {failing};
    auto monitor = std::make_shared<TrelnetWatchThread>(network);
    // Checked before the run too, so that a true value afterwards can only come from end steps
    // that held.
    EXPECT_FALSE(monitor->settled());
    monitor->monitor_status();
    EXPECT_EQ(monitor->settled(), failing.empty()) << failing;
  }
}

TEST_F(WatchTest, TheWatchIsOverBeforeTheEndSteps) {
  auto network = std::make_shared<FakeNetwork>("wtover");
  network->running_answers = 2;
  auto monitor = std::make_shared<TrelnetWatchThread>(network);
  // Left empty until the hook runs, so the comparison with false below also fails if the status
  // query was never made.
  std::optional<bool> watching_while_settling;
  network->on_status_query = [&] { watching_while_settling = monitor->is_watching(); };
  EXPECT_TRUE(monitor->is_watching());
  monitor->monitor_status();
  EXPECT_EQ(watching_while_settling, false);
  EXPECT_FALSE(monitor->is_watching());
}

TEST_F(WatchTest, StatusMessagesOnlyWhileTheNetworkIsStored) {
  // Subscribed before anything is sent, because Redis does not keep published messages for later
  // subscribers.
  auto sub = KvHandler::kv_handler().pubsub(5s);
  sub->psubscribe(KvHandler::escape_pattern("wtmsg:trelnet_status_channel"));
  auto network = std::make_shared<FakeNetwork>("wtmsg");
  auto monitor = std::make_shared<TrelnetWatchThread>(network);
  EXPECT_EQ(monitor->channel, "wtmsg:trelnet_status_channel");
  EXPECT_EQ(monitor->instance_id, "INST");
  EXPECT_FALSE(monitor->stopped_by_user.load());
  monitor->send_status_message();
  network->stored = false;
  monitor->send_status_message();  // gone: nothing published
  // Marks the end of the messages: a wrongly sent second status would arrive ahead of it and land
  // in texts, so no wait for silence is needed.
  KvHandler::kv_handler().publish("wtmsg:trelnet_status_channel", "end");
  std::vector<std::string> texts;
  while (true) {
    PubSubMessage m = sub->get_message();
    // The confirmation of a subscription carries a count instead of text and is passed over.
    if (m.data_is_integer()) continue;
    if (m.text() == "end") break;
    texts.push_back(m.text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"name": "wtmsg", "instance": "INST", "running": false, "shutting_down": false})"}));
}

TEST_F(WatchTest, AMonitorStartsOnce) {
  auto network = std::make_shared<FakeNetwork>("wtonce");
  // Declared before the monitor and in force until the test ends, so the monitor's thread still
  // finds it set while it runs its end steps.
  ScopedEnv on("TESTING", "1");
  auto monitor = std::make_shared<TrelnetWatchThread>(network);
  monitor->start();
  EXPECT_THROW(monitor->start(), Error);
  EXPECT_TRUE(monitor->join(30s));
  // Read only after the join, when the run is complete. A single pair of calls shows that the
  // refused second start did not run the end steps again.
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"stop_tracking", "stop_threads"}));
}

}  // namespace
}  // namespace trel::test
