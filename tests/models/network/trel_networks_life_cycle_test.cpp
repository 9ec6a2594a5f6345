// The network life cycle against a real supervisord running the lumend stand-in and a real
// redis-server: the running test, the workers, start and stop, the pending stop commands and the
// run monitor. The running test looks at every process of the host, so each network name here holds
// a token of this test process: a network process of another test binary, or of another run of this
// one, is never taken for one of ours.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/loop_mark.h"
#include "common/process.h"
#include "kv_handler.h"
#include "models/network/network_fixtures.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_network_list.h"
#include "models/network/trel_networks.h"
#include "models/notifications.h"
#include "outside/outside_threads.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Call = std::vector<std::string>;
using namespace std::chrono_literals;

// A token of this test process for network names: its pid and a random number.
const std::string& process_token() {
  static const std::string token = std::to_string(::getpid()) + "r" + std::to_string(std::random_device{}() % 100000);
  return token;
}
// `stem` made unique to this test process.
std::string unique(const std::string& stem) { return stem + "-" + process_token(); }

// The number of receivers that a message on `channel` reaches now (a harmless "[]" is sent).
long long receivers(const std::string& channel) { return KvHandler::kv_handler().publish(channel, "[]"); }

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

// The program `name` as found on PATH now, or "".
std::string on_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Collects the messages published on one channel, on a thread of its own.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(const std::string& channel) : channel_(channel) {
    subscription_ = KvHandler::kv_handler().pubsub(30s);
    subscription_->psubscribe(KvHandler::escape_pattern(channel));
    thread_ = std::thread([this] {
      while (true) {
        PubSubMessage m = subscription_->get_message();
        if (m.data_is_integer()) continue;
        if (m.text() == END) return;
        std::lock_guard lock(mutex_);
        if (m.text() == MARK) {
          ++marks_seen_;
          marks_cv_.notify_all();
        } else {
          messages_.push_back(m.text());
        }
      }
    });
  }
  // Returns once every message published on the channel before the call has been recorded (a mark
  // published now arrives after them); false when that took longer than `limit`.
  bool settle(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    const int wanted = ++marks_sent_;
    lock.unlock();
    KvHandler::kv_handler().publish(channel_, MARK);
    lock.lock();
    return marks_cv_.wait_for(lock, limit, [&] { return marks_seen_ >= wanted; });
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
  static constexpr const char* MARK = "recorder: mark";
  std::string channel_;
  std::unique_ptr<RedisSubscription> subscription_;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards messages_ and the mark counts
  std::condition_variable marks_cv_;
  std::vector<std::string> messages_;
  int marks_sent_ = 0;
  int marks_seen_ = 0;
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
    program.set_template(template_with());
  }
  ~LifeCycleTest() override {
    // A test that ended before it released its held process releases it here.
    files.write("released", "");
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
    return TrelNetworkRegistry::find(name);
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
  // The project's template, with extra lines for the network program (its environment).
  std::string template_with(const std::string& extra = "") {
    return project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()) + extra;
  }
  // The template of a test that holds a network in its stop: after the stop signal the network
  // program goes on until `released` exists, and the supervisor waits for it however long the
  // test's steps take on a busy machine. With the template's own stop deadline the supervisor
  // would kill the held process once a step (a start, say) took longer than that.
  std::string held_template() {
    std::string text = template_with("environment=LUMEND_STOP_HOLD_FILE=\"" + released + "\"\n");
    if (const size_t at = text.find("\nstopwaitsecs="); at != std::string::npos) {
      text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    return text + "stopwaitsecs=" + std::to_string(kHeldStopSeconds) + "\n";
  }
  // A stop deadline far beyond any step of a test: only the test's release ends a held stop.
  static constexpr int kHeldStopSeconds = 24 * 3600;
  // How long a start may take before a test takes it for one that waits for good (a liveness
  // bound: a start takes seconds, tens of them on a busy machine).
  static constexpr std::chrono::seconds kStartBound{120};

  ScratchDir files;  // files that release the network program in the tests that hold it
  const std::string released = files.path() + "/released";
  Supervisord supervisor;
  NetworkDirs dirs;
  ProgramDirs program{supervisor.include_dir(), "", "Linux version 5.15.0-91-generic #101-Ubuntu SMP"};
  FakeCommands fake{{"systemctl"}};
  ScopedEnv testing{"TESTING", std::nullopt};
  std::vector<process::Child> direct_;
};

TEST_F(LifeCycleTest, StartAndStopUnderTheSupervisor) {
  ScopedEnv pimd("FAKE_SYSTEMCTL_EXIT", "3");  // pimd not enabled: not restarted
  const std::string name = unique("lcrun");
  // After the stop signal the network program goes on until `released` exists: the network is
  // shutting down, with its process running, for as long as the test needs to look.
  program.set_template(held_template());
  auto net = network(name);
  ChannelRecorder status(name + ":trelnet_status_channel");

  EXPECT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_EQ(supervisor.ctl({"status", "lumend-" + name}).exit_code, 0);
  EXPECT_NE(conf_text(name).find("autostart=true"), std::string::npos);
  EXPECT_EQ(conf_text(name).find("autostart=false"), std::string::npos);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"systemctl", "is-enabled", "pimd"}));
  EXPECT_EQ(subscribed_workers(name), 11);
  EXPECT_EQ(receivers(name + ":notification_channel"), 1);
  EXPECT_TRUE(net->is_running());
  auto monitor = TrelNetworkRuns::monitoring_threads().get(name);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(network_description::json(*net)["running"], true);
  const std::string instance = net->get_instance();
  db::close();

  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  // The stop command still runs when stop has returned.
  EXPECT_TRUE(net->is_shutting_down());
  EXPECT_NE(conf_text(name).find("autostart=false"), std::string::npos);
  EXPECT_TRUE(monitor->stopped_by_user.load());
  // Once past its start delay the monitor sees the stop command under way.
  EXPECT_TRUE(eventually([&] { return !status.messages().empty(); }));
  EXPECT_TRUE(net->is_shutting_down());
  files.write("released", "");
  EXPECT_TRUE(eventually([&] { return !net->is_shutting_down(); }));
  EXPECT_TRUE(monitor->join(60s));
  EXPECT_TRUE(has_notification(name, name + " stopped.", 3));

  ASSERT_TRUE(status.settle());
  const auto messages = status.messages();
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(messages[0],
            (nlohmann::json{{"name", name}, {"instance", instance}, {"running", true}, {"shutting_down", true}}));
  EXPECT_EQ(messages[1],
            (nlohmann::json{{"name", name}, {"instance", instance}, {"running", false}, {"shutting_down", false}}));
  EXPECT_EQ(status.texts()[0].find("{\"name\": \"" + name + "\", \"instance\": "), 0u);  // the JSON writer's form
  EXPECT_TRUE(eventually([&] { return subscribed_workers(name) == 0; }));
  EXPECT_FALSE(TrelNetworkRuns::threads().contains(name));
  EXPECT_FALSE(TrelNetworkRuns::monitoring_threads().contains(name));
  EXPECT_NE(supervisor.ctl({"status", "lumend-" + name}).exit_code, 0);
  EXPECT_FALSE(net->is_running());
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(net->stop(), message("Can not stop a TRELNet that is not running.", 409));

  // The deleted network's run and pending stop leave with it.
  const auto before = TrelNetworkRegistry::table_sizes();
  EXPECT_TRUE(TrelNetworkModel::delete_network(name));
  const auto after = TrelNetworkRegistry::table_sizes();
  EXPECT_EQ(after.runs + 1, before.runs);
  EXPECT_LE(after.pending_stops, before.pending_stops);
  EXPECT_EQ(after.life_cycle_locks, 0u);
  EXPECT_EQ(TrelNetworkRunAccess::current_run(*net), 0u);
}

// A network's supervisor updates apply its own program file only. Another network whose program
// file holds a change that the supervisor has not read (its stop switched autostart off and its
// stop command is still ending the process; a file changed by hand) is left as the supervisor
// runs it: an update of the starting network neither stops that process behind its stop command
// nor breaks off before the starting network's own program (the supervisor refuses to remove a
// program that is still stopping).
TEST_F(LifeCycleTest, AStartUpdatesOnlyItsOwnProgram) {
  program.set_template(held_template());
  auto stopping = network(unique("lcheld"));
  auto edited = network(unique("lcedited"));
  auto starting = network(unique("lcother"));
  ASSERT_EQ(stopping->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  ASSERT_EQ(edited->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  std::vector<std::shared_ptr<TrelnetWatchThread>> monitors = {
      TrelNetworkModel::monitoring_threads().get(stopping->name),
      TrelNetworkModel::monitoring_threads().get(edited->name)};
  ASSERT_EQ(stopping->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  ASSERT_TRUE(stopping->is_shutting_down());
  std::string text = conf_text(edited->name);
  text.replace(text.find("autostart=true"), 14, "autostart=false");
  trel::files::replace_file(program.conf_path(edited->name), {text});

  // An update that also applied the held network's change would wait for its held stop, which no
  // deadline ends: the start is awaited within a generous bound, then the hold is released.
  auto started = std::async(std::launch::async, [&] { return starting->start(); });
  if (started.wait_for(kStartBound) != std::future_status::ready) {
    files.write("released", "");
    FAIL() << "the start waited for the stop of another network";
  }
  EXPECT_EQ(started.get(), TrelNetworkModel::SUCCESS_MESSAGE);
  monitors.push_back(TrelNetworkModel::monitoring_threads().get(starting->name));
  EXPECT_EQ(supervisor.ctl({"status", "lumend-" + starting->name}).exit_code, 0);
  EXPECT_EQ(supervisor.ctl({"status", "lumend-" + edited->name}).exit_code, 0);
  EXPECT_TRUE(stopping->is_shutting_down());

  files.write("released", "");
  EXPECT_TRUE(eventually([&] { return !stopping->is_shutting_down() && !stopping->is_running(); }));
  for (const auto& net : {edited, starting}) {
    EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE) << net->name;
    EXPECT_TRUE(eventually([&] { return !net->is_shutting_down() && !net->is_running(); })) << net->name;
  }
  for (const auto& monitor : monitors) {
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(monitor->join(60s));
  }
}

// A hundred networks started, stopped and then deleted or renamed away and deleted, in parallel
// lanes: afterwards the process has the threads and store connections it had after the first
// cycle, and every per-name table (registries, runs, pending stops, settings, life-cycle locks,
// notification histories) is back where it was before. Label stress: the run monitors' start
// delay makes a cycle last seconds.
TEST_F(LifeCycleTest, AHundredNetworksThatComeAndGoLeaveNothingBehind) {
  const auto cycle = [&](int n) {
    const std::string name = unique("lcgone" + std::to_string(n));
    auto net = network(name);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE) << name;
    ASSERT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE) << name;
    ASSERT_TRUE(eventually([&] { return !net->is_shutting_down() && !net->is_running(); })) << name;
    std::string last = name;
    if (n % 2 == 1) {
      last = unique("lcmoved" + std::to_string(n));
      ASSERT_NE(TrelNetworkModel::rename(name, last), nullptr) << name;
    }
    ASSERT_TRUE(TrelNetworkModel::delete_network(last)) << last;
    db::close();
  };
  // The names in the registries of workers, monitors and notification threads.
  const auto registered = [] {
    return std::vector<std::size_t>{TrelNetworkModel::threads().names().size(),
                                    TrelNetworkModel::monitoring_threads().names().size(),
                                    TrelNetworkModel::notification_threads().names().size()};
  };
  const auto registered_before = registered();
  const auto tables = TrelNetworkRegistry::table_sizes();
  constexpr int kLanes = 10;
  // Cycles [from, to) in kLanes lanes at once.
  const auto cycles = [&](int from, int to) {
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        for (int n = from + lane; n < to; n += kLanes) cycle(n);
      });
    }
    for (auto& lane : lanes) lane.join();
  };
  cycles(0, kLanes);
  // What the first round keeps for good: the process table's reader, the store connections that
  // callers at once leave in the pool (one more for each lane at most, as the lanes' commands met).
  const int threads = thread_count(::getpid());
  const int subscribers = shared_redis().subscriber_count();
  const int clients = shared_redis().client_count();
  cycles(kLanes, 100);

  EXPECT_TRUE(eventually([&] { return thread_count(::getpid()) <= threads; }))
      << thread_count(::getpid()) << " threads, " << threads << " after the first round";
  EXPECT_TRUE(eventually([&] { return shared_redis().subscriber_count() <= subscribers; }))
      << shared_redis().subscriber_count() << " subscribed store connections, " << subscribers
      << " after the first round";
  EXPECT_LE(shared_redis().client_count(), clients + kLanes) << clients << " after the first round";
  const auto after = TrelNetworkRegistry::table_sizes();
  EXPECT_EQ(after.networks, tables.networks);
  EXPECT_EQ(after.life_cycle_locks, tables.life_cycle_locks);
  EXPECT_EQ(after.runs, tables.runs);
  EXPECT_EQ(after.pending_stops, tables.pending_stops);
  EXPECT_EQ(after.settings_cache, tables.settings_cache);
  EXPECT_EQ(after.notification_histories, tables.notification_histories);
  EXPECT_EQ(registered(), registered_before);
}

// A program that ends within the supervisor's start time fails the start. The start asks the
// supervisor's status once; while the supervisor is still starting the program it counts as
// running, so how soon the program ends against how soon the start asks would decide the outcome.
// Here the status query waits until the supervisor has settled the program's start (a stand-in
// first on PATH): the outcome is the start's own, however slowly the program starts.
TEST_F(LifeCycleTest, AProgramThatEndsAtOnceFailsTheStart) {
  ScopedEnv pimd;
  pimd.set("FAKE_SYSTEMCTL_EXIT", "0");  // pimd enabled: restarted
  pimd.set("FAKE_SYSTEMCTL_STDOUT", "systemctl: standard output");
  pimd.set("FAKE_SYSTEMCTL_STDERR", "systemctl: standard error");
  const std::string real_supervisorctl = on_path("supervisorctl");
  ASSERT_FALSE(real_supervisorctl.empty());
  const std::string supervisorctl = files.write("bin/supervisorctl",
                                                "#!/bin/sh\n"
                                                "case \" $* \" in *\" status \"*)\n"
                                                "  while '" +
                                                    real_supervisorctl +
                                                    "' \"$@\" 2>/dev/null | grep -qE "
                                                    "'STARTING|BACKOFF'; do sleep 0.05; done;;\n"
                                                    "esac\n"
                                                    "exec '" +
                                                    real_supervisorctl + "' \"$@\"\n");
  ::chmod(supervisorctl.c_str(), 0755);
  ScopedEnv path("PATH", files.path() + "/bin:" + std::string(std::getenv("PATH")));
  struct Case {
    const char* label;
    const char* environment;  // of the network program
  };
  const std::vector<Case> cases = {
      {"at once", "LUMEND_EXIT_AFTER_MS=\"0\""},
      {"after a slow start", "LUMEND_EXIT_AFTER_MS=\"0\",LUMEND_START_DELAY_MS=\"500\""},
  };
  for (const Case& c : cases) {
    const std::string name = unique(std::string("lcfail") + std::to_string(&c - cases.data()));
    program.set_template(template_with(std::string("environment=") + c.environment + "\n"));
    auto net = network(name);
    KvHandler::kv_handler().set(name + ":stale", "1");
    fake.clear();

    ReplyPair reply;
    const CapturedOutput output = capture_standard_output([&] { reply = net->start(); });
    EXPECT_EQ(reply, message("Trelnet start failed", 500)) << c.label;
    // The daemon commands' standard output is discarded; their standard error is the service's.
    EXPECT_EQ(output.out.find("systemctl: standard output"), std::string::npos) << c.label << output.out;
    EXPECT_NE(output.err.find("systemctl: standard error\nsystemctl: standard error\n"), std::string::npos)
        << c.label << output.err;
    EXPECT_NE(conf_text(name).find("autostart=false"), std::string::npos) << c.label;
    EXPECT_EQ(conf_text(name).find("autostart=true"), std::string::npos) << c.label;
    EXPECT_THAT(fake.calls(),
                ElementsAre(Call{"systemctl", "is-enabled", "pimd"}, Call{"systemctl", "restart", "pimd"}))
        << c.label;
    EXPECT_FALSE(TrelNetworkRuns::threads().contains(name)) << c.label;
    EXPECT_FALSE(TrelNetworkRuns::monitoring_threads().contains(name)) << c.label;
    EXPECT_TRUE(eventually([&] { return subscribed_workers(name) == 0; })) << c.label;
    EXPECT_TRUE(KvHandler::get_redis_key_strings(name + ":").empty()) << c.label;
  }
}

TEST_F(LifeCycleTest, ARefusedStartLeavesTheRunningNetworksKeys) {
  const std::string name = unique("lckeys");
  auto net = network(name);
  run_directly(name);
  KvHandler::kv_handler().set(name + ":port_pairs:twr:7:id", "7");
  KvHandler::lock_redis(name);
  KvHandler::unlock_redis(name);

  EXPECT_EQ(net->start(), message("Can not start a TRELNet that is already running.", 409));
  EXPECT_EQ(KvHandler::get_redis_key_strings(name + ":").size(), 3u);
  EXPECT_FALSE(fs::exists(program.conf_path(name)));  // nothing touched the supervisor
  net->stop_threads();
}

TEST_F(LifeCycleTest, TheRunningTestReadsTheProcessTable) {
  // "la" is a prefix and "ab" a suffix of the name "lab"; all three hold this process's token.
  const std::string lab_name = "lc" + process_token() + "lab";
  const std::string la_name = "lc" + process_token() + "la";
  const std::string ab_name = "c" + process_token() + "lab";
  auto lab = network(lab_name);
  auto la = network(la_name);
  auto ab = network(ab_name);
  // A process of another name holding the pattern does not count (the shell stays, it does not
  // replace itself with sleep).
  process::Options options;
  options.die_with_parent = true;
  direct_.push_back(process::spawn({"sh", "-c", "sleep 60; :", dirs.network_file(la_name)}, options));
  EXPECT_FALSE(la->is_running());
  run_directly(lab_name);
  {
    ScopedEnv on("TESTING", "1");
    EXPECT_FALSE(lab->is_running());
    EXPECT_FALSE(TrelNetworkRuns::threads().contains(lab_name));
  }
  EXPECT_FALSE(la->is_running());  // ".../<lab>.trel" names neither <la> nor <ab>
  EXPECT_FALSE(ab->is_running());
  EXPECT_FALSE(TrelNetworkRuns::threads().contains(la_name));

  EXPECT_TRUE(lab->is_running());  // found without workers: they are started
  auto workers = TrelNetworkRuns::threads().get(lab_name);
  ASSERT_NE(workers, nullptr);
  EXPECT_EQ(workers->size(), 11u);
  EXPECT_EQ(subscribed_workers(lab_name), 11);
  auto notification_thread = TrelNetworkRuns::notification_threads().get(lab_name);
  ASSERT_NE(notification_thread, nullptr);
  EXPECT_FALSE(TrelNetworkRuns::monitoring_threads().contains(lab_name));  // no run monitor

  EXPECT_TRUE(lab->is_running());  // a second test builds nothing
  EXPECT_EQ(TrelNetworkRuns::threads().get(lab_name), workers);

  // Running networks are neither renamed nor deleted.
  EXPECT_EQ(TrelNetworkModel::rename(lab_name, unique("lcnew")), nullptr);
  EXPECT_FALSE(TrelNetworkModel::delete_network(lab_name));
  EXPECT_TRUE(fs::exists(dirs.network_file(lab_name)));
  EXPECT_TRUE(TrelNetworkRegistry::networks().contains(lab_name));

  // One stop text per worker, in THREAD_CLASSES order.
  {
    std::vector<std::string> stops;
    auto sub = KvHandler::kv_handler().pubsub(30s);
    sub->psubscribe(KvHandler::escape_pattern(lab_name + ":") + "*");
    std::thread reader([&] {
      while (true) {
        PubSubMessage m = sub->get_message();
        if (m.data_is_integer()) continue;
        if (m.text() == "end") return;
        if (m.text() == KvSubscriberThread::STOP_MESSAGE) stops.push_back(m.channel);
      }
    });
    lab->stop_threads();
    KvHandler::kv_handler().publish(lab_name + ":end", "end");
    reader.join();
    EXPECT_EQ(stops, worker_channels(lab_name));
  }
  EXPECT_FALSE(TrelNetworkRuns::threads().contains(lab_name));
  EXPECT_TRUE(eventually([&] { return subscribed_workers(lab_name) == 0; }));
  lab->stop_threads();  // nothing registered: nothing happens

  // A fresh set of workers, but the same notification thread.
  lab->start_threads();
  auto fresh = TrelNetworkRuns::threads().get(lab_name);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, workers);
  EXPECT_EQ(TrelNetworkRuns::notification_threads().get(lab_name), notification_thread);
  EXPECT_EQ(receivers(lab_name + ":notification_channel"), 1);
  lab->stop_threads();
}

// The list that an event loop gives (on a thread with the loop's mark) answers a running network
// only while its workers and notification thread are in place: when one of them is missing (its
// store connection was lost) the loop's list declines, starting nothing, and the list on a worker
// starts it again. A list longer than MAX_LOOP_REPLY_BYTES is left to a worker as well.
TEST_F(LifeCycleTest, TheLoopsListLeavesToAWorkerWhatWouldStartAThreadOrTakeLong) {
  const std::string name = unique("lcready");
  auto net = network(name);
  run_directly(name);
  const auto on_loop = [](process_table::ProcessTable& table) {
    const loop_mark::OnLoop mark;
    return models::ready_network_list_text(table);
  };
  auto table = TrelNetworkRunAccess::running_processes();
  const std::string made = models::network_list_text(table);  // starts the threads
  ASSERT_NE(made.find("\"running\": true"), std::string::npos) << made;
  ASSERT_TRUE(TrelNetworkRuns::notification_threads().contains(name));
  EXPECT_EQ(on_loop(table), made);

  struct Case {
    const char* title;
    std::function<void()> change;  // made before the loop's list
    std::function<bool()> intact;  // true when nothing was started for the loop's list
  };
  // Each thread taken out of its registry is stopped before anything on its channel starts again.
  const auto stop = [](const std::string& channel) {
    KvHandler::kv_handler().publish(channel, KvSubscriberThread::STOP_MESSAGE);
  };
  const std::vector<Case> cases = {
      {"the notification thread lost",
       [&] {
         stop(TrelNetworkRuns::notification_threads().get(name)->channel);
         TrelNetworkRuns::notification_threads().erase(name);
       },
       [&] { return !TrelNetworkRuns::notification_threads().contains(name); }},
      {"the workers lost",
       [&] {
         for (const auto& [key, worker] : *TrelNetworkRuns::threads().get(name)) stop(worker->channel);
         TrelNetworkRuns::threads().erase(name);
       },
       [&] { return !TrelNetworkRuns::threads().contains(name); }},
      {"a list longer than the loop's bound", [&] { ::setenv("MAX_LOOP_REPLY_BYTES", "16", 1); }, [&] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.change();
    EXPECT_EQ(on_loop(table), std::nullopt);
    EXPECT_TRUE(c.intact());
    EXPECT_EQ(models::network_list_text(table), made);  // on a worker: the threads started again
    EXPECT_TRUE(TrelNetworkRuns::threads().contains(name) && TrelNetworkRuns::notification_threads().contains(name));
    ::unsetenv("MAX_LOOP_REPLY_BYTES");
    EXPECT_EQ(on_loop(table), made);
  }
  net->stop_threads();
}

TEST_F(LifeCycleTest, TheLogWorkerGetsTheNetworksLimit) {
  struct Case {
    std::optional<std::string> stored;
    int expected;
  };
  const std::vector<Case> cases = {{"42", 42},
                                   {"many", MAX_LOG_MESSAGES__DEFAULT},
                                   {std::nullopt, MAX_LOG_MESSAGES__DEFAULT}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = unique("lclog" + std::to_string(n++));
    auto net = network(name);
    if (c.stored) {
      SQLite::Database db(dirs.network_file(name), SQLite::OPEN_READWRITE);
      SQLite::Statement q(db,
                          "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, "
                          "'max_log_messages', ?)");
      q.bind(1, *c.stored);
      q.exec();
    }
    net->start_threads();
    auto worker =
        std::dynamic_pointer_cast<GetLogThread>(TrelNetworkRunAccess::worker(name, TrelNetworkModel::LOG_THREAD_KEY));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->max_log_messages, c.expected) << c.stored.value_or("<none>");
    net->stop_threads();
  }
  db::close();
}

TEST_F(LifeCycleTest, WorkersThatCannotSubscribeAreBuiltAgainByTheNextCall) {
  const std::string name = unique("lcsub");
  auto net = network(name);
  {
    // The store answers no subscription for a while: the first worker's start times out.
    ScopedEnv limit("REDIS_SUBSCRIBE_TIMEOUT", "1");
    shared_redis().cli({"CLIENT", "PAUSE", "1500", "ALL"});
    EXPECT_THROW(net->start_threads(), KvError);
  }
  EXPECT_EQ(TrelNetworkRunAccess::worker(name, TrelNetworkModel::LOG_THREAD_KEY), nullptr);
  ASSERT_TRUE(eventually([&] { return shared_redis().cli({"PING"}) == "PONG\n"; }));
  net->start_threads();
  for (const auto& thread_class : TrelNetworkRuns::THREAD_CLASSES()) {
    auto worker = TrelNetworkRunAccess::worker(name, std::string(thread_class.key));
    ASSERT_NE(worker, nullptr) << thread_class.key;
    EXPECT_TRUE(worker->is_alive()) << thread_class.key;
  }
  net->stop_threads();
  db::close();
}

TEST_F(LifeCycleTest, TheMonitorFollowsAProcessThatEndsOnItsOwn) {
  ScopedEnv pimd("FAKE_SYSTEMCTL_EXIT", "3");
  const std::string name = unique("lcend");
  // The network program ends on its own once `end` exists (with exit code 0).
  const std::string end = files.path() + "/end";
  program.set_template(template_with("environment=LUMEND_EXIT_FILE=\"" + end + "\"\n"));
  auto net = network(name);
  ChannelRecorder status(name + ":trelnet_status_channel");
  ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  auto first = TrelNetworkRuns::monitoring_threads().get(name);
  ASSERT_NE(first, nullptr);
  files.write("end", "");

  EXPECT_TRUE(first->join(60s));
  EXPECT_TRUE(has_notification(name, name + " stopped.", 3));
  EXPECT_TRUE(eventually([&] { return subscribed_workers(name) == 0; }));
  ASSERT_TRUE(status.settle());
  const auto messages = status.messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(messages[0]["running"], false);
  EXPECT_EQ(messages[0]["shutting_down"], false);
  // An exit the supervisor reports as stopped (status 3): autostart is turned off for good.
  EXPECT_NE(conf_text(name).find("autostart=false"), std::string::npos);
  EXPECT_FALSE(TrelNetworkRuns::monitoring_threads().contains(name));
  EXPECT_FALSE(TrelNetworkRuns::threads().contains(name));

  // Started again, the network gets a new monitor.
  program.set_template(template_with());
  fs::remove(program.conf_path(name));
  supervisor.ctl({"update"});
  ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  auto monitor = TrelNetworkRuns::monitoring_threads().get(name);
  ASSERT_NE(monitor, nullptr);
  EXPECT_NE(monitor, first);
  EXPECT_TRUE(monitor->is_alive());
  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(monitor->stopped_by_user.load());
  EXPECT_TRUE(monitor->join(60s));
  EXPECT_FALSE(net->is_running());
  EXPECT_TRUE(eventually([&] { return subscribed_workers(name) == 0; }));
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(LifeCycleTest, AStartWaitsForTheMonitorOfTheLastRunToFinish) {
  const std::string name = unique("lcagain");
  const std::string end = files.path() + "/end";
  program.set_template(template_with("environment=LUMEND_EXIT_FILE=\"" + end + "\"\n"));
  // Stand-ins first on PATH, logging every call in order: systemctl (pimd not enabled), and the
  // real supervisorctl, of which the first "status" call after the file "hold" appears waits until
  // the file "release" exists.
  const std::string real_supervisorctl = on_path("supervisorctl");
  ASSERT_FALSE(real_supervisorctl.empty());
  const std::string log = files.write("calls.log", "");
  const std::string f = files.path();
  const std::string supervisorctl = files.write("bin/supervisorctl", "#!/bin/sh\necho \"supervisorctl $*\" >> '" + log +
                                                                         "'\n"
                                                                         "case \" $* \" in *\" status \"*)\n"
                                                                         "  if mv '" +
                                                                         f + "/hold' '" + f +
                                                                         "/hold.taken' 2>/dev/null; then\n"
                                                                         "    : > '" +
                                                                         f +
                                                                         "/held'\n"
                                                                         "    while [ ! -e '" +
                                                                         f +
                                                                         "/release' ]; do sleep 0.05; done\n"
                                                                         "    '" +
                                                                         real_supervisorctl +
                                                                         "' \"$@\"; code=$?\n"
                                                                         "    echo 'held status done' >> '" +
                                                                         log +
                                                                         "'\n"
                                                                         "    exit $code\n"
                                                                         "  fi;;\n"
                                                                         "esac\n"
                                                                         "exec '" +
                                                                         real_supervisorctl + "' \"$@\"\n");
  const std::string systemctl = files.write("bin/systemctl",
                                            "#!/bin/sh\necho \"systemctl $*\" >> '" + log + "'\nexit 3\n");
  ::chmod(supervisorctl.c_str(), 0755);
  ::chmod(systemctl.c_str(), 0755);
  ScopedEnv path("PATH", f + "/bin:" + std::string(std::getenv("PATH")));

  auto net = network(name);
  ASSERT_EQ(net->start(), TrelNetworkModel::SUCCESS_MESSAGE);
  auto first = TrelNetworkRuns::monitoring_threads().get(name);
  ASSERT_NE(first, nullptr);
  // The process ends on its own; its monitor is held in its status query, settling that run.
  files.write("hold", "");
  files.write("end", "");
  ASSERT_TRUE(eventually([&] { return fs::exists(f + "/held"); }));
  EXPECT_FALSE(first->is_watching());
  EXPECT_TRUE(first->is_alive());
  fs::remove(end);  // the next run of the program keeps running
  files.write("calls.log", "");

  ReplyPair again;
  std::thread starter([&] { again = net->start(); });
  files.write("release", "");
  starter.join();
  EXPECT_EQ(again, TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_FALSE(first->is_alive());

  // The first monitor settled its own run (status query, supervisor update) before the new start
  // began (its pimd query), so it did not switch off or stop the new run.
  std::vector<std::string> calls;
  {
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
  }
  auto index_of = [&](const std::function<bool(const std::string&)>& match) {
    return std::find_if(calls.begin(), calls.end(), match) - calls.begin();
  };
  const auto held_done = index_of([](const std::string& c) { return c == "held status done"; });
  const auto first_update = index_of([&](const std::string& c) {
    const std::string update = " update lumend-" + name;
    return c.size() > update.size() && c.substr(c.size() - update.size()) == update;
  });
  const auto new_start = index_of([](const std::string& c) { return c == "systemctl is-enabled pimd"; });
  EXPECT_LT(held_done, first_update) << ::testing::PrintToString(calls);
  EXPECT_LT(first_update, new_start) << ::testing::PrintToString(calls);
  EXPECT_LT(new_start, static_cast<long>(calls.size())) << ::testing::PrintToString(calls);

  EXPECT_EQ(supervisor.ctl({"status", "lumend-" + name}).exit_code, 0);
  EXPECT_NE(conf_text(name).find("autostart=true"), std::string::npos);
  auto second = TrelNetworkRuns::monitoring_threads().get(name);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->is_alive());
  EXPECT_TRUE(second->is_watching());
  EXPECT_EQ(subscribed_workers(name), 11);

  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(second->join(60s));
  EXPECT_TRUE(eventually([&] { return subscribed_workers(name) == 0; }));
}

TEST_F(LifeCycleTest, StopCommandsThroughTheManagerScript) {
  // A host whose kernel text lacks the word: "sudo <manager script> stop <name>".
  program.set_kernel("Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)");
  ScratchDir tools;
  const std::string log = tools.write("manager.log", "");
  // A status query answers 0 (running) at once; every other call records its arguments, then waits
  // until the file "release" exists.
  const std::string manager = tools.write("lumend-manager",
                                          "#!/bin/sh\n[ \"$1\" = status ] && exit 0\necho \"$*\" >> '" + log +
                                              "'\n"
                                              "while [ ! -e '" +
                                              tools.path() + "/release' ]; do sleep 0.05; done\n");
  const std::string sudo = tools.write("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
  ::chmod(manager.c_str(), 0755);
  ::chmod(sudo.c_str(), 0755);
  ScopedEnv env;
  env.set("LUMEND_MANAGER_SCRIPT", manager);
  env.set("PATH", tools.path() + "/bin:" + std::string(std::getenv("PATH")));

  const std::string name = unique("lcman");
  auto net = network(name);
  EXPECT_FALSE(net->is_shutting_down());  // never stopped
  net->stop_tracking_shutting_down_state();
  run_directly(name);

  EXPECT_EQ(net->stop(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(net->is_shutting_down());
  // While its stop command runs, the network is not stopped a second time.
  EXPECT_EQ(net->stop(), message("Can not stop a TRELNet that is not running.", 409));
  EXPECT_TRUE(eventually([&] { return read_file(log) == "stop " + name + "\n"; }));
  EXPECT_TRUE(net->is_shutting_down());
  tools.write("release", "");
  // The command has ended and was reaped.
  EXPECT_TRUE(eventually([&] { return !net->is_shutting_down(); }));
  EXPECT_TRUE(eventually([&] { return zombie_children() == 0; }));
  EXPECT_EQ(read_file(log), "stop " + name + "\n");
  net->stop_tracking_shutting_down_state();
  EXPECT_FALSE(net->is_shutting_down());
  net->stop_threads();
}

}  // namespace
}  // namespace trel::test
