// The network life cycle against a real supervisord running the lumend stand-in and a real
// redis-server: the running test, the workers, start and stop, the pending stop commands and the
// run monitor. Network names here begin with "lc" so that no network process of another test binary
// running at the same time is taken for one of them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "configs.h"
#include "db.h"
#include "get_log_thread.h"
#include "kv_handler.h"
#include "models/network_fixtures.h"
#include "models/notifications.h"
#include "models/trel_networks.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using models::ReplyPair;
using models::TrelNetworkModel;
using ::testing::ElementsAre;
using Call = std::vector<std::string>;
using namespace std::chrono_literals;

ReplyPair message(std::string_view text, int status) { return {nlohmann::ordered_json{{"message", text}}, status}; }

// Polls `condition` every 50 ms until it holds or `limit` has passed; answers the last result.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The number of receivers that a message on `channel` reaches now (a harmless "[]" is sent).
long long receivers(const std::string& channel) { return KvHandler::kv_handler().publish(channel, "[]"); }

// The worker channels of a network, in THREAD_CLASSES order.
std::vector<std::string> worker_channels(const std::string& name) {
  const std::vector<std::string> suffixes = {
      ":device_connectivity_channel", ":device_status_channel", ":firmware_update_channel",
      ":firmware_version_channel", ":instance_id_channel", ":last_known_positions_channel", ":log_channel",
      ":rx_tx_lock_channel", ":calibration_status_channel", ":calibration_verification_status_channel",
      ":persistent_properties_channel"};
  std::vector<std::string> out;
  for (const auto& s : suffixes) out.push_back(name + s);
  return out;
}

int subscribed_workers(const std::string& name) {
  int n = 0;
  for (const auto& channel : worker_channels(name)) n += static_cast<int>(receivers(channel));
  return n;
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  const std::string me = std::to_string(::getpid());
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++zombies;
  }
  return zombies;
}

// Collects the messages published on one channel, on a thread of its own.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(const std::string& channel) : channel_(channel) {
    subscription_ = KvHandler::kv_handler().pubsub(5s);
    subscription_->psubscribe(KvHandler::escape_pattern(channel));
    thread_ = std::thread([this] {
      while (true) {
        PubSubMessage m = subscription_->get_message();
        if (m.data_is_integer()) continue;
        if (m.text() == END) return;
        std::lock_guard lock(mutex_);
        messages_.push_back(m.text());
      }
    });
  }
  ~ChannelRecorder() {
    KvHandler::kv_handler().publish(channel_, END);
    thread_.join();
  }
  std::vector<nlohmann::json> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_) out.push_back(nlohmann::json::parse(m));
    return out;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static constexpr const char* END = "recorder: end";
  std::string channel_;
  std::unique_ptr<RedisSubscription> subscription_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

bool has_notification(const std::string& name, const std::string& text, int classification) {
  for (const auto& n : models::NotificationsModel::get_notifications(name)) {
    if (n["message"] == text && n["classification"] == classification) return true;
  }
  return false;
}

class LifeCycleTest : public ::testing::Test {
 protected:
  LifeCycleTest() {
    shared_redis().flush_all();
    program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()));
  }
  ~LifeCycleTest() override {
    // Leave no process of ours behind for the next test.
    for (auto& child : direct_) {
      child.kill_group(SIGTERM);
      child.wait();
    }
  }

  // Creates a stored network with an instance id and answers its model.
  std::shared_ptr<TrelNetworkModel> network(const std::string& name) {
    EXPECT_TRUE(TrelNetworkModel::create(name, "mt", "4261412866"));
    db::close();
    return TrelNetworkModel::find(name);
  }
  // Runs lumend on the network's file outside the supervisor.
  void run_directly(const std::string& name) {
    process::Options options;
    options.die_with_parent = true;
    direct_.push_back(process::spawn({built_program("lumend"), "-c", dirs.network_file(name)}, options));
    ASSERT_TRUE(eventually([&] {
      auto cmdline = read_file("/proc/" + std::to_string(direct_.back().pid()) + "/cmdline");
      return cmdline.find(dirs.network_file(name)) != std::string::npos;
    }));
  }
  std::string conf_text(const std::string& name) { return read_file(program.conf_path(name)); }

  Supervisord supervisor;
  NetworkDirs dirs;
  ProgramDirs program{supervisor.include_dir(), "", "Linux version 5.15.0-91-generic #101-Ubuntu SMP"};
  FakeCommands fake{{"systemctl"}};
  ScopedEnv testing{"TESTING", std::nullopt};
  std::vector<process::Child> direct_;
};

TEST_F(LifeCycleTest, StartAndStopUnderTheSupervisor) {
  ScopedEnv pimd("FAKE_SYSTEMCTL_EXIT", "3");  // pimd not enabled: not restarted
  auto net = network("lcrun");
  ChannelRecorder status("lcrun:trelnet_status_channel");

  EXPECT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_EQ(supervisor.ctl({"status", "lumend-lcrun"}).exit_code, 0);
  EXPECT_NE(conf_text("lcrun").find("autostart=true"), std::string::npos);
  EXPECT_EQ(conf_text("lcrun").find("autostart=false"), std::string::npos);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"systemctl", "is-enabled", "pimd"}));
  EXPECT_EQ(subscribed_workers("lcrun"), 11);
  EXPECT_EQ(receivers("lcrun:notification_channel"), 1);
  EXPECT_TRUE(net->is_running());
  ASSERT_NE(TrelNetworkModel::monitoring_threads().get("lcrun"), nullptr);
  EXPECT_EQ(net->json()["running"], true);
  // The monitor watches after its start delay (a stop within it skips the shutting-down message).
  std::this_thread::sleep_for(2500ms);

  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  // The stop command still runs when stop has returned.
  EXPECT_TRUE(net->is_shutting_down());
  EXPECT_NE(conf_text("lcrun").find("autostart=false"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !net->is_shutting_down(); }));
  EXPECT_TRUE(eventually([&] { return has_notification("lcrun", "lcrun stopped.", 3); }));
  EXPECT_TRUE(eventually([&] { return status.messages().size() >= 2; }));

  const auto messages = status.messages();
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(messages[0], (nlohmann::json{{"name", "lcrun"}, {"instance", net->get_instance()}, {"running", true},
                                        {"shutting_down", true}}));
  EXPECT_EQ(messages[1], (nlohmann::json{{"name", "lcrun"}, {"instance", net->get_instance()}, {"running", false},
                                        {"shutting_down", false}}));
  db::close();
  EXPECT_EQ(status.texts()[0].find("{\"name\": \"lcrun\", \"instance\": "), 0u);  // the JSON writer's form
  EXPECT_TRUE(eventually([&] { return subscribed_workers("lcrun") == 0; }));
  EXPECT_FALSE(TrelNetworkModel::threads().contains("lcrun"));
  EXPECT_FALSE(TrelNetworkModel::monitoring_threads().contains("lcrun"));
  EXPECT_NE(supervisor.ctl({"status", "lumend-lcrun"}).exit_code, 0);
  EXPECT_FALSE(net->is_running());
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(net->stop(), message("Can not stop a TRELNet that is not running.", 409));
}

TEST_F(LifeCycleTest, AProgramThatEndsAtOnceFailsTheStart) {
  ScopedEnv pimd("FAKE_SYSTEMCTL_EXIT", "0");  // pimd enabled: restarted
  program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()) +
                       "environment=LUMEND_EXIT_AFTER_MS=\"0\"\n");
  auto net = network("lcfail");
  KvHandler::kv_handler().set("lcfail:stale", "1");

  EXPECT_EQ(net->start(), message("Trelnet start failed", 500));
  EXPECT_NE(conf_text("lcfail").find("autostart=false"), std::string::npos);
  EXPECT_EQ(conf_text("lcfail").find("autostart=true"), std::string::npos);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"systemctl", "is-enabled", "pimd"}, Call{"systemctl", "restart", "pimd"}));
  EXPECT_FALSE(TrelNetworkModel::threads().contains("lcfail"));
  EXPECT_FALSE(TrelNetworkModel::monitoring_threads().contains("lcfail"));
  EXPECT_TRUE(eventually([&] { return subscribed_workers("lcfail") == 0; }));
  EXPECT_TRUE(KvHandler::get_redis_key_strings("lcfail:").empty());
}

TEST_F(LifeCycleTest, ARefusedStartLeavesTheRunningNetworksKeys) {
  auto net = network("lckeys");
  run_directly("lckeys");
  KvHandler::kv_handler().set("lckeys:port_pairs:twr:7:id", "7");
  KvHandler::lock_redis("lckeys");
  KvHandler::unlock_redis("lckeys");

  EXPECT_EQ(net->start(), message("Can not start a TRELNet that is already running.", 409));
  EXPECT_EQ(KvHandler::get_redis_key_strings("lckeys:").size(), 3u);
  EXPECT_FALSE(fs::exists(program.conf_path("lckeys")));  // nothing touched the supervisor
  net->stop_threads();
}

TEST_F(LifeCycleTest, TheRunningTestReadsTheProcessTable) {
  auto lab = network("lclab");
  auto la = network("lcla");
  auto ab = network("lcab");
  // A process of another name holding the pattern does not count.
  process::Options options;
  options.die_with_parent = true;
  direct_.push_back(process::spawn({"sh", "-c", "sleep 60", dirs.network_file("lcla")}, options));
  EXPECT_FALSE(la->is_running());
  run_directly("lclab");
  {
    ScopedEnv on("TESTING", "1");
    EXPECT_FALSE(lab->is_running());
    EXPECT_FALSE(TrelNetworkModel::threads().contains("lclab"));
  }
  EXPECT_FALSE(la->is_running());  // ".../lclab.trel" names neither lcla nor lcab
  EXPECT_FALSE(ab->is_running());
  EXPECT_FALSE(TrelNetworkModel::threads().contains("lcla"));

  EXPECT_TRUE(lab->is_running());  // found without workers: they are started
  auto workers = TrelNetworkModel::threads().get("lclab");
  ASSERT_NE(workers, nullptr);
  EXPECT_EQ(workers->size(), 11u);
  EXPECT_EQ(subscribed_workers("lclab"), 11);
  auto notification_thread = TrelNetworkModel::notification_threads().get("lclab");
  ASSERT_NE(notification_thread, nullptr);
  EXPECT_FALSE(TrelNetworkModel::monitoring_threads().contains("lclab"));  // no run monitor

  EXPECT_TRUE(lab->is_running());  // a second test builds nothing
  EXPECT_EQ(TrelNetworkModel::threads().get("lclab"), workers);

  // Running networks are neither renamed nor deleted.
  EXPECT_EQ(TrelNetworkModel::rename("lclab", "lcnew"), nullptr);
  EXPECT_FALSE(TrelNetworkModel::delete_network("lclab"));
  EXPECT_TRUE(fs::exists(dirs.network_file("lclab")));
  EXPECT_TRUE(TrelNetworkModel::networks().contains("lclab"));

  // One stop text per worker, in THREAD_CLASSES order.
  {
    std::vector<std::string> stops;
    auto sub = KvHandler::kv_handler().pubsub(5s);
    sub->psubscribe(KvHandler::escape_pattern("lclab:") + "*");
    std::thread reader([&] {
      while (true) {
        PubSubMessage m = sub->get_message();
        if (m.data_is_integer()) continue;
        if (m.text() == "end") return;
        if (m.text() == KvSubscriberThread::STOP_MESSAGE) stops.push_back(m.channel);
      }
    });
    lab->stop_threads();
    KvHandler::kv_handler().publish("lclab:end", "end");
    reader.join();
    EXPECT_EQ(stops, worker_channels("lclab"));
  }
  EXPECT_FALSE(TrelNetworkModel::threads().contains("lclab"));
  EXPECT_TRUE(eventually([&] { return subscribed_workers("lclab") == 0; }));
  lab->stop_threads();  // nothing registered: nothing happens

  // A fresh set of workers, but the same notification thread.
  lab->start_threads();
  auto fresh = TrelNetworkModel::threads().get("lclab");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, workers);
  EXPECT_EQ(TrelNetworkModel::notification_threads().get("lclab"), notification_thread);
  EXPECT_EQ(receivers("lclab:notification_channel"), 1);
  lab->stop_threads();
}

TEST_F(LifeCycleTest, TheLogWorkerGetsTheNetworksLimit) {
  struct Case {
    std::optional<std::string> stored;
    int expected;
  };
  const std::vector<Case> cases = {{"42", 42}, {"many", MAX_LOG_MESSAGES__DEFAULT}, {std::nullopt, MAX_LOG_MESSAGES__DEFAULT}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "lclog" + std::to_string(n++);
    auto net = network(name);
    if (c.stored) {
      SQLite::Database db(dirs.network_file(name), SQLite::OPEN_READWRITE);
      SQLite::Statement q(db, "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, "
                              "'max_log_messages', ?)");
      q.bind(1, *c.stored);
      q.exec();
    }
    net->start_threads();
    auto worker = std::dynamic_pointer_cast<GetLogThread>(TrelNetworkModel::worker(name, TrelNetworkModel::LOG_THREAD_KEY));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->max_log_messages, c.expected) << c.stored.value_or("<none>");
    net->stop_threads();
  }
  db::close();
}

TEST_F(LifeCycleTest, TheMonitorFollowsAProcessThatEndsOnItsOwn) {
  ScopedEnv pimd("FAKE_SYSTEMCTL_EXIT", "3");
  program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()) +
                       "environment=LUMEND_EXIT_AFTER_MS=\"2500\"\n");
  auto net = network("lcend");
  ChannelRecorder status("lcend:trelnet_status_channel");
  ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);

  EXPECT_TRUE(eventually([&] { return has_notification("lcend", "lcend stopped.", 3); }));
  EXPECT_TRUE(eventually([&] { return subscribed_workers("lcend") == 0; }));
  const auto messages = status.messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(messages[0]["running"], false);
  EXPECT_EQ(messages[0]["shutting_down"], false);
  // An exit the supervisor reports as stopped (status 3): autostart is turned off for good.
  EXPECT_NE(conf_text("lcend").find("autostart=false"), std::string::npos);
  EXPECT_FALSE(TrelNetworkModel::monitoring_threads().contains("lcend"));

  // Started again, the network gets a new monitor.
  program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()));
  fs::remove(program.conf_path("lcend"));
  supervisor.ctl({"update"});
  ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  auto monitor = TrelNetworkModel::monitoring_threads().get("lcend");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->is_alive());
  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(monitor->stopped_by_user.load());
  EXPECT_TRUE(monitor->join(30s));
  EXPECT_FALSE(net->is_running());
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(LifeCycleTest, StopCommandsThroughTheManagerScript) {
  // A host whose kernel text lacks the word: "sudo <manager script> stop <name>".
  program.set_kernel("Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)");
  ScratchDir tools;
  const std::string log = tools.write("manager.log", "");
  // Each call N records its arguments, then waits until the file release.N exists.
  const std::string manager = tools.write(
      "lumend-manager",
      "#!/bin/sh\nn=$(( $(wc -l < '" + log + "') + 1 ))\necho \"$*\" >> '" + log + "'\n"
      "while [ ! -e '" + tools.path() + "/release.'$n ]; do sleep 0.05; done\n");
  const std::string sudo = tools.write("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
  ::chmod(manager.c_str(), 0755);
  ::chmod(sudo.c_str(), 0755);
  ScopedEnv env;
  env.set("LUMEND_MANAGER_SCRIPT", manager);
  env.set("PATH", tools.path() + "/bin:" + std::string(std::getenv("PATH")));

  auto net = network("lcman");
  EXPECT_FALSE(net->is_shutting_down());  // never stopped
  net->stop_tracking_shutting_down_state();
  run_directly("lcman");

  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(net->is_shutting_down());
  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);  // a second stop replaces the first
  EXPECT_TRUE(eventually([&] { return read_file(log) == "stop lcman\nstop lcman\n"; }));
  tools.write("release.1", "");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(net->is_shutting_down());  // follows the second command
  tools.write("release.2", "");
  EXPECT_TRUE(eventually([&] { return !net->is_shutting_down(); }));
  EXPECT_TRUE(eventually([&] { return zombie_children() == 0; }));
  net->stop_tracking_shutting_down_state();
  EXPECT_FALSE(net->is_shutting_down());
  net->stop_threads();
}

}  // namespace
}  // namespace trel::test
