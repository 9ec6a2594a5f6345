// Write safety of the changing resources under concurrent clients, against the application served
// inside this test binary with real network databases: two changes of one record both kept, a
// reset racing a change ending as one of the two orders would, a change racing a removal answered
// as found or not (never 500), requests racing their network's delete or rename answered as their
// own outcome or as the network not stored, the all-networks pending devices with a network
// that cannot be read or that vanishes meanwhile, and a network renamed and deleted over HTTP.
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/network/trel_networks.h"
#include "resources/in_process_service.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kRounds = 50;

// Runs each action on a thread of its own, all released at once; returns their answers in order.
std::vector<Answer> at_once(const std::vector<std::function<Answer()>>& actions) {
  std::barrier start(static_cast<std::ptrdiff_t>(actions.size()));
  std::vector<Answer> answers(actions.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = actions[i]();
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

std::string not_stored(const std::string& network) { return "No TRELNet named " + network + " is stored."; }

class WriteSafety : public InProcessSuite {
 protected:
  // Every suite of this file shares one set of network folders.
  static void SetUpTestSuite() {
    if (!dirs) InProcessSuite::SetUpTestSuite();
  }
  void SetUp() override {
    static int counter = 0;
    name = "safety-" + std::to_string(++counter);
    dirs->add_network(name);
    url = "/trelnets/" + name;
  }

  std::string name;
  std::string url;
};

// Two clients change different bounds of one box at once, many times: both are answered 200 and
// both changes are stored.
TEST_F(WriteSafety, ConcurrentChangesOfDifferentBoundsOfOneBoxAreBothKept) {
  const std::string box = url + "/zone_bounds/1";
  for (int round = 1; round <= kRounds; ++round) {
    auto answers = at_once({[&] {
                              return send("PATCH", box, {{"min_x", -round}});
                            },
                            [&] {
                              return send("PATCH", box, {{"max_y", round}});
                            }});
    ASSERT_EQ(answers[0].status, 200) << answers[0].body.dump();
    ASSERT_EQ(answers[1].status, 200) << answers[1].body.dump();
    const Json stored = send("GET", box).body["zone_bounds"][0];
    ASSERT_EQ(stored["min_x"], -round) << "round " << round << ": " << stored.dump();
    ASSERT_EQ(stored["max_y"], round) << "round " << round << ": " << stored.dump();
  }
}

// A reset of a default record racing a change of it ends as one of the two serial orders would:
// the change applied to the defaults, or the defaults alone.
struct ResetCase {
  std::string title;
  std::string path;                 // below the network's URL
  std::string key;                  // the reply's key of the record ("zone_bounds" holds a list of one)
  Json narrowed;                    // a change away from the defaults, made before each round
  Json defaults;                    // the record after a reset
  std::function<Json(int)> change;  // the change that races the reset in round r
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.title; }

class ResetRacingAChange : public WriteSafety, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRacingAChange, EndsAsOneOfTheTwoOrders) {
  const ResetCase& c = GetParam();
  const std::string path = url + c.path;
  auto stored = [&] {
    Json body = send("GET", path).body[c.key];
    return body.is_array() ? body[0] : body;
  };
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(send("PATCH", path, c.narrowed).status, 200);
    const Json change = c.change(round);
    auto answers = at_once({[&] { return send("DELETE", path); }, [&] { return send("PATCH", path, change); }});
    ASSERT_EQ(answers[0].status, 200) << answers[0].body.dump();
    ASSERT_EQ(answers[1].status, 200) << answers[1].body.dump();
    Json changed_defaults = c.defaults;
    for (const auto& [key, value] : change.items()) changed_defaults[key] = value;
    const Json now = stored();
    ASSERT_TRUE(now == c.defaults || now == changed_defaults) << "round " << round << ": " << now.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, ResetRacingAChange,
    ::testing::Values(ResetCase{"ZoneBox",
                                "/zone_bounds/1",
                                "zone_bounds",
                                {{"min_x", -5}, {"max_x", 5}, {"min_y", -5}, {"max_y", 5}, {"min_z", -5}, {"max_z", 5}},
                                {{"id", 1},
                                 {"min_x", -1000000},
                                 {"max_x", 1000000},
                                 {"min_y", -1000000},
                                 {"max_y", 1000000},
                                 {"min_z", -1000000},
                                 {"max_z", 1000000}},
                                [](int r) {
                                  return Json{{"min_x", -10 - r}};
                                }},
                      ResetCase{"DataStream",
                                "/bxp-streams/2",
                                "bxp_stream",
                                {{"destination_ip", "10.1.1.1"}, {"time_to_live", 5}},
                                {{"id", 2},
                                 {"name", "data"},
                                 {"destination_ip", "239.255.76.67"},
                                 {"destination_port", 7673},
                                 {"interface", "0.0.0.0/0"},
                                 {"interface_port", nullptr},
                                 {"time_to_live", 0}},
                                [](int r) {
                                  return Json{{"destination_port", 9000 + r}};
                                }}),
    [](const auto& info) { return info.param.title; });

// Changes racing a removal of the record: each change is answered 200 (it came first) or with the
// resource's own 404, never 500; the record ends removed.
struct RemovalCase {
  std::string title;
  std::string list;  // below the network's URL
  std::function<Json(int)> create;
  Json change;
  std::string missing;  // the resource's own 404 text
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.title; }

class ChangeRacingARemoval : public WriteSafety, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(ChangeRacingARemoval, IsAnsweredAsFoundOrNot) {
  const RemovalCase& c = GetParam();
  for (int round = 1; round <= kRounds / 2; ++round) {
    Answer created = send("POST", url + c.list, c.create(round));
    ASSERT_LT(created.status, 300) << created.body.dump();
    const Json& record = created.body.begin().value();
    const std::string path = url + c.list + "/" + std::to_string(record["id"].get<long long>());
    std::vector<std::function<Answer()>> actions;
    for (int client = 0; client < 4; ++client) {
      actions.push_back([&] {
        Answer last;
        for (int i = 0; i < 10; ++i) {
          last = send("PATCH", path, c.change);
          if (last.status != 200) break;
        }
        return last;
      });
    }
    actions.push_back([&] { return send("DELETE", path); });
    auto answers = at_once(actions);
    EXPECT_EQ(answers.back().status, 200) << answers.back().body.dump();
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
      const Answer& a = answers[i];
      ASSERT_TRUE(a.status == 200 || a.status == 404) << a.status << " " << a.body.dump();
      if (a.status == 404) {
        EXPECT_EQ(a.body["message"], c.missing);
      }
    }
    EXPECT_EQ(send("GET", path).status, 404);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ChangeRacingARemoval,
                         ::testing::Values(RemovalCase{"ZoneBox",
                                                       "/zone_bounds",
                                                       [](int r) {
                                                         return Json{{"id", 100 + r}};
                                                       },
                                                       {{"min_x", 3}},
                                                       "The Bounding Box you are looking for does not exist."},
                                           RemovalCase{"Stream",
                                                       "/bxp-streams",
                                                       [](int r) {
                                                         return Json{{"destination_ip", "10.0.0.9"},
                                                                     {"destination_port", 8000 + r},
                                                                     {"interface_port", nullptr},
                                                                     {"interface", "0.0.0.0/0"},
                                                                     {"time_to_live", 1},
                                                                     {"name", "s" + std::to_string(r)}};
                                                       },
                                                       {{"time_to_live", 3}},
                                                       "The BXP stream you are looking for does not exist."}),
                         [](const auto& info) { return info.param.title; });

// Sixteen clients create and change roles and create zone boxes while the network is deleted or
// renamed: every answer is the request's own outcome or the network not stored, never a 500.
struct VanishCase {
  std::string title;
  std::function<Answer(const std::string& network, int round)> vanish;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.title; }

class RequestsRacingTheirNetwork : public WriteSafety, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(RequestsRacingTheirNetwork, AreAnsweredAsDoneOrNotStored) {
  constexpr int kClients = 16;
  const VanishCase& c = GetParam();
  std::map<int, int> statuses;
  for (int round = 0; round < 12; ++round) {
    const std::string network = name + "-r" + std::to_string(round);
    dirs->add_network(network);
    const std::string base = "/trelnets/" + network;
    std::vector<std::function<Answer()>> actions;
    std::vector<std::vector<Answer>> seen(kClients);
    for (int client = 0; client < kClients; ++client) {
      actions.push_back([&, client] {
        for (int i = 0;; ++i) {
          Answer a;
          const std::string tag = std::to_string(client) + "-" + std::to_string(i);
          switch (client % 3) {
            case 0: a = send("POST", base + "/roles", {{"name", "role-" + tag}, {"network_period", 97500}}); break;
            case 1: a = send("PATCH", base + "/roles/2", {{"network_period", 1000 + i}}); break;
            default: a = send("POST", base + "/zone_bounds", {{"id", 1000 + client * 1000 + i}}); break;
          }
          seen[client].push_back(a);
          if (a.status == 404 || i >= 200) return a;
        }
      });
    }
    actions.push_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 3));
      return c.vanish(network, round);
    });
    auto answers = at_once(actions);
    ASSERT_EQ(answers.back().status, 200) << answers.back().body.dump();
    for (const auto& client : seen) {
      for (const Answer& a : client) {
        ++statuses[a.status];
        ASSERT_TRUE(a.status == 200 || a.status == 201 || a.status == 404) << a.status << " " << a.body.dump();
        if (a.status == 404) {
          EXPECT_EQ(a.body["message"], not_stored(network)) << a.body.dump();
        }
      }
    }
  }
  EXPECT_GT(statuses[404], 0);
  EXPECT_GT(statuses[200] + statuses[201], 0);
}

// The delete and the rename are the network model's own (what their REST resource calls), so that
// the test process holds no reply object of that resource when it ends.
INSTANTIATE_TEST_SUITE_P(
    LifeCycle, RequestsRacingTheirNetwork,
    ::testing::Values(
        VanishCase{"Delete",
                   [](const std::string& network, int) {
                     return models::TrelNetworkModel::delete_network(network) ? Answer{200, {}} : Answer{409, {}};
                   }},
        VanishCase{
            "Rename",
            [](const std::string& network, int) {
              return models::TrelNetworkModel::rename(network, network + "-moved") ? Answer{200, {}} : Answer{409, {}};
            }}),
    [](const auto& info) { return info.param.title; });

// One network whose file is no database, and networks that come and go, do not fail the pending
// devices of every network: each answer is 200.
TEST_F(WriteSafety, PendingDevicesOfAllNetworksSkipANetworkThatCannotBeRead) {
  const std::string broken = dirs->network_file(name + "-broken");
  {
    ScratchDir scratch;
    std::filesystem::copy_file(scratch.write("garbage", std::string(4096, 'x')), broken);
  }
  Answer answer = send("GET", "/pending_devices");
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["message"], "Found pending devices");

  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      const std::string file = dirs->add_network(name + "-churn-" + std::to_string(i % 4));
      std::filesystem::remove(file);
    }
  });
  std::vector<std::function<Answer()>> readers;
  for (int client = 0; client < 8; ++client) {
    readers.push_back([] {
      Answer last;
      for (int i = 0; i < 40; ++i) {
        last = send("GET", "/pending_devices");
        if (last.status != 200) break;
      }
      return last;
    });
  }
  auto answers = at_once(readers);
  done = true;
  churn.join();
  for (const Answer& a : answers) EXPECT_EQ(a.status, 200) << a.body.dump();
  std::filesystem::remove(broken);
}

// A network renamed and then deleted over HTTP: both answered {"status": "success"}, after which
// the name is not stored. The binary then ends with the network resource's parsers and replies
// used by its request threads, as the service does.
TEST_F(WriteSafety, RenameAndDeleteOverHttpAreAnsweredAsDone) {
  const Answer done{200, {{"status", "success"}}};
  const std::string moved = name + "-moved";
  EXPECT_EQ(send("PATCH", url, {{"name", moved}}), done);
  EXPECT_EQ(send("DELETE", "/trelnets/" + moved), done);
  EXPECT_EQ(send("GET", "/trelnets/" + moved).status, 404);
}

}  // namespace
}  // namespace trel::test
