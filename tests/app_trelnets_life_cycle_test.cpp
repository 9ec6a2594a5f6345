// The network life cycle over REST under many clients at once and with faults, against the real
// server binary, a real redis-server, a real supervisord running the lumend stand-in and real
// network databases: concurrent starts and stops, a start right after a stop, renames and deletes
// racing a start, many clients creating, copying, renaming and deleting, unreadable network files,
// a restart of the store, and SIGTERM while networks run.
//
// The running test looks at every process of the host, so every network name here holds this test
// process's id. The default run keeps the long tests short: TREL_LOAD_SECONDS sets how long the
// many-clients test runs (default 10, 60 for the full load), TREL_RESTART_ROUNDS how often a
// network is stopped and at once started again (default 5, 20 for the full run),
// TREL_SIGTERM_ROUNDS how often the service is ended by SIGTERM while networks run (default 10)
// and TREL_CHURN_ROUNDS how often each of 32 clients starts and stops a network of its own
// (default 2, 47 for 3,000 starts and stops; twice as many networks then leave their names).
#include <signal.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "models/network/network_fixtures.h"
#include "support/answers.h"
#include "support/at_once.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

std::string token() { return std::to_string(::getpid()); }

// How many listeners a message on each worker channel of the network reaches now, plus its
// notification channel, on the shared store; -1 when it does not answer.
int subscribed_threads(const std::string& name) {
  return test::subscribed_threads(name, [](const std::vector<std::string>& args) { return shared_redis().cli(args); });
}

// How many times each client of the churn tests starts and stops its network (TREL_CHURN_ROUNDS,
// default 2; the full load sets it so that 32 clients make 3,000 starts and stops).
int churn_rounds() {
  const char* setting = std::getenv("TREL_CHURN_ROUNDS");
  return setting ? std::max(1, std::atoi(setting)) : 2;
}

// The lines of supervisord's log at `path` that name the program of network `name`, for the
// message of a failed check.
std::string supervisor_lines_of(const std::string& path, const std::string& name) {
  std::ifstream log(path);
  std::string lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("lumend-" + name + ":") != std::string::npos ||
        line.find("lumend-" + name + " ") != std::string::npos ||
        line.find("'lumend-" + name + "'") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

class LifeCycleOverRest : public SupervisedNetworksTest {
 protected:
  LifeCycleOverRest() : SupervisedNetworksTest(120s) { shared_redis().flush_all(); }

  std::unique_ptr<ServiceProcess> service(Env extra = {}) {
    Env env{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "0"}};
    for (auto& [key, value] : extra) env[key] = value;
    return std::make_unique<ServiceProcess>(env);
  }
};

// The statuses of the replies, counted.
std::map<int, int> tally(const std::vector<Answer>& replies) {
  std::map<int, int> counts;
  for (const auto& r : replies) ++counts[r.status];
  return counts;
}

TEST_F(LifeCycleOverRest, OfConcurrentStartsAndOfConcurrentStopsOneSucceeds) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = "cc" + token();
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
  for (int round = 0; round < 3; ++round) {
    // The requests beyond the ones that may wait for the network's turn fail at once.
    std::vector<Answer> starts(8);
    at_once(8, [&](int i) { starts[i] = action(port, name, "start"); });
    std::map<int, int> counts = tally(starts);
    EXPECT_EQ(counts[200], 1) << "round " << round;
    EXPECT_EQ(counts[409] + counts[500], 7) << "round " << round;
    for (const auto& r : starts) {
      if (r.status == 409) {
        EXPECT_EQ(r.body, (Json{{"message", "Can not start a TRELNet that is already running."}}));
      } else if (r.status == 500) {
        EXPECT_EQ(r.body, (Json{{"message", "Trelnet start failed"}}));
      }
    }
    ASSERT_TRUE(wait_state(port, name, true));
    EXPECT_EQ(network_processes(name).size(), 1u);

    std::vector<Answer> stops(8);
    at_once(8, [&](int i) { stops[i] = action(port, name, "stop"); });
    counts = tally(stops);
    EXPECT_EQ(counts[200], 1) << "round " << round;
    EXPECT_EQ(counts[409] + counts[500], 7) << "round " << round;
    for (const auto& r : stops) {
      if (r.status == 409) {
        EXPECT_EQ(r.body, (Json{{"message", "Can not stop a TRELNet that is not running."}}));
      } else if (r.status == 500) {
        EXPECT_EQ(r.body, (Json{{"message", "Trelnet stop failed"}}));
      }
    }
    ASSERT_TRUE(wait_state(port, name, false));
  }
}

TEST_F(LifeCycleOverRest, AStartRightAfterAStopSucceeds) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = "again" + token();
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
  ASSERT_EQ(action(port, name, "start").status, 200);
  const char* rounds_setting = std::getenv("TREL_RESTART_ROUNDS");
  const int rounds = rounds_setting ? std::atoi(rounds_setting) : 5;
  for (int round = 0; round < rounds; ++round) {
    Answer stopped = action(port, name, "stop");
    ASSERT_EQ(stopped.status, 200) << "round " << round << ": " << stopped.body.dump();
    Answer started = action(port, name, "start");
    ASSERT_EQ(started.status, 200) << "round " << round << ": " << started.body.dump();
  }
  ASSERT_TRUE(wait_state(port, name, true));
  // The monitors of the earlier runs stopped none of the last run's workers: each of them has
  // come to its end steps (it records the stop of its run) before the workers are counted.
  const auto stops_recorded = [&] {
    const Json listed = send(port, "GET", "/trelnets/" + name + "/notifications").body["notifications"];
    return std::count_if(listed.begin(), listed.end(),
                         [&](const Json& entry) { return entry.dump().find(name + " stopped.") != std::string::npos; });
  };
  EXPECT_TRUE(eventually([&] { return stops_recorded() == rounds; })) << stops_recorded();
  EXPECT_TRUE(eventually([&] { return subscribed_threads(name) == 12; })) << subscribed_threads(name);
  EXPECT_EQ(action(port, name, "stop").status, 200);
  EXPECT_TRUE(wait_state(port, name, false));
  EXPECT_TRUE(eventually([&] { return subscribed_threads(name) == 1; }));  // the notification thread stays
}

// A service started again has no run monitor for a network that was running: the stop's switch of
// autostart was never read by the supervisor. The next start must still start the network.
TEST_F(LifeCycleOverRest, TheFirstStartAfterAServiceRestartSucceeds) {
  const std::string name = "restarted" + token();
  {
    auto svc = service();
    ASSERT_EQ(send(svc->port(), "POST", "/trelnets", Json{{"name", name}}).status, 200);
    ASSERT_EQ(action(svc->port(), name, "start").status, 200);
    ASSERT_TRUE(wait_state(svc->port(), name, true));
  }
  auto svc = service();
  const int port = svc->port();
  ASSERT_TRUE(wait_state(port, name, true));
  Answer stopped = action(port, name, "stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
  ASSERT_TRUE(wait_state(port, name, false));
  Answer started = action(port, name, "start");
  EXPECT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body, (Json{{"status", "success"}}));
  EXPECT_TRUE(wait_state(port, name, true));
  // And the run this start began is an ordinary one: its stop works too.
  EXPECT_EQ(action(port, name, "stop").status, 200);
  EXPECT_TRUE(wait_state(port, name, false));
}

// Many clients start and stop networks of their own at once: the supervisor updates of one never
// undo another's start, so every start and every stop succeeds.
TEST_F(LifeCycleOverRest, ConcurrentStartsAndStopsOfDifferentNetworksAllSucceed) {
  auto svc = service();
  const int port = svc->port();
  constexpr int kClients = 32;
  const int rounds = churn_rounds();
  std::vector<std::string> names;
  for (int i = 0; i < kClients; ++i) {
    names.push_back("churn" + std::to_string(i) + "_" + token());
    ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", names.back()}}).status, 200);
  }
  std::mutex mutex;
  std::vector<std::string> failures;
  std::string first_failed;
  std::atomic<int> starts{0};
  at_once(kClients, [&](int i) {
    for (int round = 0; round < rounds; ++round) {
      for (const char* verb : {"start", "stop"}) {
        Answer r = action(port, names[i], verb);
        if (std::string(verb) == "start") ++starts;
        if (r.status != 200) {
          std::lock_guard lock(mutex);
          failures.push_back(names[i] + " " + verb + ": " + std::to_string(r.status) + " " + r.body.dump());
          if (first_failed.empty()) first_failed = names[i];
        }
      }
    }
  });
  EXPECT_EQ(starts.load(), kClients * rounds);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front()
                                << "\nthe supervisor's log of its network:\n"
                                << supervisor_lines_of(supervisor.log_path(), first_failed);
  for (const auto& name : names) EXPECT_TRUE(wait_state(port, name, false)) << name;
}

// After the supervisor was killed and started again, the network's process of the earlier run runs
// on, orphaned; the stop reaches only the supervisor's new process. A start then finds the network
// running and says so at once, as long as that process runs; once it has gone, a start succeeds.
TEST_F(LifeCycleOverRest, AStartBesideAProcessThatNoStopEndsIsRefusedAtOnce) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = "orphan" + token();
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
  ASSERT_EQ(action(port, name, "start").status, 200);
  ASSERT_TRUE(wait_state(port, name, true));
  const std::vector<int> orphans = network_processes(name);
  ASSERT_EQ(orphans.size(), 1u);
  supervisor.kill_and_start_again();
  // The supervisor started again does not run the network a second time beside the orphan, and a
  // stop through it would stop nothing: it fails.
  Answer stopped = action(port, name, "stop");
  EXPECT_EQ(stopped, (Answer{500, Json{{"message", "Trelnet stop failed"}}}));
  EXPECT_EQ(network_processes(name), orphans);
  for (int round = 0; round < 2; ++round) {
    Answer started = action(port, name, "start");
    EXPECT_EQ(started, (Answer{409, Json{{"message", "Can not start a TRELNet that is already running."}}}))
        << "round " << round;
  }
  for (int pid : orphans) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return network_processes(name).empty() || action(port, name, "stop").status == 200; }));
  ASSERT_TRUE(eventually([&] { return network_processes(name).empty(); }));
  Answer started = action(port, name, "start");
  EXPECT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(action(port, name, "stop").status, 200);
  EXPECT_TRUE(wait_state(port, name, false));
}

// Networks started, stopped and then deleted or renamed away leave no thread and no store
// connection behind: the counts after many cycles are those after the first.
TEST_F(LifeCycleOverRest, NetworksThatLeaveTheirNameLeaveNoThreadsOrStoreConnections) {
  auto svc = service();
  const int port = svc->port();
  const auto cycle = [&](int n) {
    const std::string name = "gone" + std::to_string(n) + "_" + token();
    ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
    ASSERT_EQ(action(port, name, "start").status, 200);
    ASSERT_EQ(action(port, name, "stop").status, 200);
    ASSERT_TRUE(wait_state(port, name, false));
    std::string last = name;
    if (n % 2 == 1) {
      last = "moved" + std::to_string(n) + "_" + token();
      ASSERT_EQ(send(port, "PATCH", "/trelnets/" + name, Json{{"name", last}}).status, 200);
    }
    ASSERT_EQ(send(port, "DELETE", "/trelnets/" + last).status, 200);
  };
  cycle(0);
  // The transient threads (the stop command's waiter, the run monitor) have ended.
  std::this_thread::sleep_for(3s);
  const int threads = thread_count(svc->pid());
  const int subscriptions = shared_redis().pattern_subscriptions();
  const int subscribers = shared_redis().subscriber_count();
  const int cycles = std::max(4, churn_rounds() * 2);
  for (int n = 1; n <= cycles; ++n) cycle(n);
  EXPECT_TRUE(eventually([&] { return thread_count(svc->pid()) <= threads; }))
      << thread_count(svc->pid()) << " threads, " << threads << " after the first cycle";
  EXPECT_TRUE(eventually([&] { return shared_redis().pattern_subscriptions() <= subscriptions; }))
      << shared_redis().pattern_subscriptions() << " pattern subscriptions, " << subscriptions
      << " after the first cycle";
  EXPECT_TRUE(eventually([&] { return shared_redis().subscriber_count() <= subscribers; }))
      << shared_redis().subscriber_count() << " subscribed store connections, " << subscribers
      << " after the first cycle";
  // A name stored again gets a notification thread again when it is started.
  const std::string name = "gone1_" + token();
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
  ASSERT_EQ(action(port, name, "start").status, 200);
  EXPECT_TRUE(eventually([&] { return subscribed_threads(name) == 12; })) << subscribed_threads(name);
  ASSERT_EQ(action(port, name, "stop").status, 200);
  EXPECT_TRUE(wait_state(port, name, false));
  EXPECT_TRUE(eventually([&] { return subscribed_threads(name) == 1; }));
}

// A start while the store cannot be reached (the service's store host has no server) answers the
// start's failure reply (its cause goes to the log).
TEST_F(LifeCycleOverRest, AStartWhileTheStoreCannotBeReachedAnswersTheStartsFailureReply) {
  auto svc = service({{"REDIS_HOST", "127.0.0.2"}});
  const std::string name = "nostore" + token();
  dirs.add_network(name);
  for (int round = 0; round < 2; ++round) {
    Answer started = action(svc->port(), name, "start");
    EXPECT_EQ(started, (Answer{500, Json{{"message", "Trelnet start failed"}}}));
  }
  EXPECT_TRUE(network_processes(name).empty());
}

TEST_F(LifeCycleOverRest, ARenameOrDeleteRacingAStartAnswersWhatHappened) {
  auto svc = service();
  const int port = svc->port();
  for (int round = 0; round < 4; ++round) {
    const std::string name = "race" + std::to_string(round) + "x" + token();
    const std::string renamed = name + "moved";
    ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
    Answer start, other;
    const bool deleting = round % 2 == 0;
    at_once(2, [&](int i) {
      if (i == 0) start = action(port, name, "start");
      else if (deleting) other = send(port, "DELETE", "/trelnets/" + name);
      else other = send(port, "PATCH", "/trelnets/" + name, Json{{"name", renamed}});
    });
    const std::string verb = deleting ? "delete" : "rename";
    if (start.status == 200) {
      // The start came first: the network runs, and was neither renamed nor deleted.
      EXPECT_EQ(other.status, 409) << verb;
      EXPECT_EQ(other.body, (Json{{"message", "Can not execute " + verb + " TRELNet request on a running TRELNet."}}));
      EXPECT_TRUE(fs::exists(dirs.network_file(name)));
      EXPECT_TRUE(wait_state(port, name, true));
      EXPECT_GE(subscribed_threads(name), 11);
      EXPECT_EQ(action(port, name, "stop").status, 200);
      EXPECT_TRUE(wait_state(port, name, false));
    } else {
      // The rename or delete came first and happened; the start found no network.
      EXPECT_EQ(other.status, 200) << verb << " " << other.body.dump();
      EXPECT_EQ(start.status, 404) << start.body.dump();
      EXPECT_FALSE(fs::exists(dirs.network_file(name)));
      EXPECT_EQ(fs::exists(dirs.network_file(renamed)), !deleting);
      EXPECT_FALSE(fs::exists(program.conf_path(name)));
      EXPECT_TRUE(eventually([&] { return subscribed_threads(name) <= 1; }));
    }
  }
}

TEST_F(LifeCycleOverRest, ConcurrentRenamesOfOneNetworkReportOnlyWhatHappened) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = "rn" + token();
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
  std::vector<Answer> replies(10);
  at_once(10, [&](int i) {
    replies[i] = send(port, "PATCH", "/trelnets/" + name, Json{{"name", name + "to" + std::to_string(i % 3)}});
  });
  int renamed = 0;
  for (const auto& r : replies) {
    EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 409) << r.status << " " << r.body.dump();
    renamed += r.status == 200;
  }
  EXPECT_EQ(renamed, 1);
  int names = 0;
  for (int i = 0; i < 3; ++i) names += fs::exists(dirs.network_file(name + "to" + std::to_string(i)));
  EXPECT_EQ(names, 1);
  EXPECT_FALSE(fs::exists(dirs.network_file(name)));
}

// Every network file passes SQLite's integrity check.
void expect_intact(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".trel") continue;
    SQLite::Database db(entry.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << entry.path();
  }
}

TEST_F(LifeCycleOverRest, ManyClientsCreatingCopyingRenamingAndDeleting) {
  const char* seconds_setting = std::getenv("TREL_LOAD_SECONDS");
  const auto length = std::chrono::seconds(seconds_setting ? std::atoi(seconds_setting) : 10);
  auto svc = service();
  const int port = svc->port();
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back("mx" + std::to_string(i) + "x" + token());

  std::mutex mutex;  // guards faults and counts
  std::vector<std::string> faults;
  std::map<std::string, int> counts;
  const auto deadline = std::chrono::steady_clock::now() + length;
  at_once(48, [&](int client) {
    std::mt19937 random(static_cast<unsigned>(client) * 7919u + 1u);
    auto pick = [&] { return pool[random() % pool.size()]; };
    while (std::chrono::steady_clock::now() < deadline) {
      const int op = static_cast<int>(random() % 6);
      const std::string name = pick();
      std::string what;
      Answer r;
      std::set<int> allowed;
      switch (op) {
        case 0:
          what = "list";
          r = send(port, "GET", "/trelnets");
          allowed = {200};
          break;
        case 1:
          what = "create";
          r = send(port, "POST", "/trelnets", Json{{"name", name}});
          allowed = {200, 409};
          break;
        case 2:
          what = "copy";
          r = send(port, "POST", "/trelnets/" + name, Json{{"action", "copy"}, {"name", pick()}});
          allowed = {200, 404, 409};
          break;
        case 3:
          what = "rename";
          r = send(port, "PATCH", "/trelnets/" + name, Json{{"name", pick()}});
          allowed = {200, 404, 409};
          break;
        case 4:
          what = "delete";
          r = send(port, "DELETE", "/trelnets/" + name);
          allowed = {200};
          break;
        default:
          what = "describe";
          r = send(port, "GET", "/trelnets/" + name);
          allowed = {200, 404};
          break;
      }
      std::string fault;
      if (!allowed.count(r.status)) fault = what + " " + name + ": " + std::to_string(r.status) + " " + r.body.dump();
      // A 404 is only ever about the network of the request itself.
      if (r.status == 404 && r.body.value("message", "") != "No TRELNet named " + name + " is stored.") {
        fault = what + " " + name + ": 404 about another network: " + r.body.dump();
      }
      if (r.status == 200 && what == "list") {
        for (const auto& entry : r.body["trelnets"]) {
          if (entry.contains("error")) fault = "list: an entry with an error: " + entry.dump();
        }
      }
      std::lock_guard lock(mutex);
      ++counts[what];
      if (!fault.empty() && faults.size() < 20) faults.push_back(fault);
    }
  });
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  for (const auto& [what, n] : counts) EXPECT_GT(n, 0) << what;

  expect_intact(dirs.network_dir());
  // No program file without its network (none of these networks was ever started).
  for (const auto& entry : fs::directory_iterator(supervisor.include_dir())) {
    const std::string stem = entry.path().stem().string();
    if (stem.rfind("lumend-", 0) == 0) {
      EXPECT_TRUE(fs::exists(dirs.network_file(stem.substr(7)))) << entry.path();
    }
  }
  // After a restart every network has an instance id of its own.
  svc.reset();
  svc = service();
  std::set<std::string> ids;
  int networks = 0;
  for (const auto& entry : fs::directory_iterator(dirs.network_dir())) {
    if (entry.path().extension() != ".trel") continue;
    ++networks;
    auto stored = stored_instance_ids(entry.path().string());
    ASSERT_EQ(stored.size(), 1u) << entry.path();
    ids.insert(stored[0]);
  }
  EXPECT_EQ(static_cast<int>(ids.size()), networks);
}

TEST_F(LifeCycleOverRest, UnreadableNetworkFilesAreListedAndKeepNothingElseFromWorking) {
  dirs.add_network("good" + token());
  const std::map<std::string, std::string> broken = {
      {"empty" + token(), ""},
      {"garbage" + token(), std::string("\x13\x37not a database header at all") + std::string(200, '\x01')},
      {"text" + token(), "just some notes\nin a text file\n"},
  };
  for (const auto& [name, content] : broken) std::ofstream(dirs.network_file(name), std::ios::binary) << content;

  // The start-up pass skips them; the service starts.
  auto svc = service();
  const int port = svc->port();
  auto check_list = [&](const std::vector<std::string>& good, const std::map<std::string, std::string>& bad) {
    Answer list = send(port, "GET", "/trelnets");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    std::set<std::string> readable, unreadable;
    for (const auto& entry : list.body["trelnets"]) {
      const std::string name = entry["name"];
      if (entry.contains("error")) {
        unreadable.insert(name);
        EXPECT_EQ(entry["running"], false);
      } else {
        readable.insert(name);
        EXPECT_TRUE(entry.contains("instance")) << entry.dump();
      }
    }
    EXPECT_EQ(readable, std::set<std::string>(good.begin(), good.end()));
    std::set<std::string> expected_bad;
    for (const auto& [name, content] : bad) expected_bad.insert(name);
    EXPECT_EQ(unreadable, expected_bad);
  };
  check_list({"good" + token()}, broken);
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", "new" + token()}}).status, 200);
  check_list({"good" + token(), "new" + token()}, broken);

  // One more turns unreadable while the service runs.
  auto more = broken;
  more["late" + token()] = "late garbage";
  std::ofstream(dirs.network_file("late" + token()), std::ios::binary) << "late garbage";
  check_list({"good" + token(), "new" + token()}, more);
  ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", "newer" + token()}}).status, 200);
  check_list({"good" + token(), "new" + token(), "newer" + token()}, more);
  EXPECT_EQ(send(port, "DELETE", "/trelnets/text" + token()).status, 200);
  EXPECT_FALSE(fs::exists(dirs.network_file("text" + token())));
}

// The exit code of the service after SIGTERM, or nullopt when it did not end within `limit`.
std::optional<int> terminate(process::Child& child, std::chrono::seconds limit) {
  ::kill(child.pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = child.poll()) return code;
    std::this_thread::sleep_for(20ms);
  }
  child.kill_group(SIGKILL);
  child.wait();
  return std::nullopt;
}

TEST_F(LifeCycleOverRest, SigtermWhileNetworksRunEndsTheServiceCleanly) {
  const std::vector<std::string> names = {"sa" + token(), "sb" + token()};
  {
    auto svc = service();
    for (const auto& name : names) {
      ASSERT_EQ(send(svc->port(), "POST", "/trelnets", Json{{"name", name}}).status, 200);
      ASSERT_EQ(action(svc->port(), name, "start").status, 200);
    }
  }
  // A sanitizer report makes the exit code non-zero.
  const char* rounds_setting = std::getenv("TREL_SIGTERM_ROUNDS");
  const int rounds = rounds_setting && std::atoi(rounds_setting) > 0 ? std::atoi(rounds_setting) : 10;
  for (int round = 0; round < rounds; ++round) {
    const int port = free_port();
    process::Options options;
    options.die_with_parent = true;
    options.capture_output = false;
    options.env = {{"REDIS_HOST", "127.0.0.1"},
                   {"TESTING", "0"},
                   {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"}};
    process::Child child = process::spawn({built_program("trel-backend"), "--bind",
                                           "127.0.0.1:" + std::to_string(port)},
                                          options);
    ASSERT_TRUE(wait_for_service(port, 60s)) << "round " << round;
    // Clients keep asking (each question runs the running test, which builds the workers) while
    // one network is stopped and started again and the signal arrives.
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&, i] {
        while (!done.load()) {
          if (i == 0 && round % 2 == 1) {
            action(port, names[0], "stop");
            action(port, names[0], "start");
          }
          send(port, "GET", i % 2 ? "/trelnets" : "/trelnets/" + names[i % names.size()]);
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    const auto code = terminate(child, 60s);
    done = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(code.has_value()) << "round " << round << ": the service did not end";
    EXPECT_EQ(*code, 0) << "round " << round;
  }
  auto svc = service();
  for (const auto& name : names) {
    Answer r = action(svc->port(), name, "stop");
    if (r.status == 409) {
      // Stopped by the last round's client: let that run end.
      EXPECT_TRUE(wait_state(svc->port(), name, false));
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(wait_state(svc->port(), name, false));
    }
  }
}

// Last in this file: it replaces the test binary's redis-server by a new one on the same port.
TEST_F(LifeCycleOverRest, AfterTheStoreRestartsTheWorkersOfRunningNetworksAreBuiltAgain) {
  auto svc = service();
  const int port = svc->port();
  const std::vector<std::string> names = {"ra" + token(), "rb" + token()};
  for (const auto& name : names) {
    ASSERT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
    ASSERT_EQ(action(port, name, "start").status, 200);
  }
  for (const auto& name : names) ASSERT_TRUE(eventually([&] { return subscribed_threads(name) == 12; }));

  shared_redis().cli({"SHUTDOWN", "NOSAVE"});
  ASSERT_TRUE(eventually([] { return !wait_for_port(6379, 10ms); }));
  ScratchDir redis_dir;
  process::Options options;
  options.die_with_parent = true;
  process::Child redis = process::spawn({"redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--dir", redis_dir.path(), "--daemonize", "no"},
                                        options);
  ASSERT_TRUE(wait_for_port(6379));
  for (const auto& name : names) {
    EXPECT_TRUE(eventually([&] { return subscribed_threads(name) == 12; })) << name << ": " << subscribed_threads(name);
  }
  for (const auto& name : names) {
    EXPECT_EQ(action(port, name, "stop").status, 200);
    EXPECT_TRUE(wait_state(port, name, false));
  }
  svc.reset();
  redis.kill_group(SIGTERM);
  redis.wait();
}

}  // namespace
}  // namespace trel::test
