// The ready forms of the routes answered on the event loops, served by the application inside this
// test binary over real network databases: each answers its route once the speed layer holds what
// it needs (the kept network list, the kept replies of a file), counted where the loop
// answered it, and its reply is byte for byte the reply of the view on a worker, for GET and HEAD,
// status line and headers included. One kept text serves every route of a resource, and a reply
// longer than the loop's bound is written by a worker from the kept text (but the head of a HEAD's
// reply by the loop). Requests at once for one reply that the route keeps or makes for each
// request (a query string), GETs and HEADs alike, share its one build; of a reply that is not kept
// only its length stays, for the HEADs after it.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "kept/kept_files.h"
#include "resources/in_process_service.h"
#include "resources/rest/api.h"
#include "server/raw_http.h"
#include "server/web_app.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

// One reply read over a connection of its own, as the server wrote it.
RawReply raw_get(const std::string& method, const std::string& path) {
  RawConnection connection(InProcessService::get().port());
  EXPECT_TRUE(connection.send(raw_request(method, path)));
  auto reply = connection.read_reply(method == "HEAD");
  EXPECT_TRUE(reply) << method << " " << path;
  return reply ? *reply : RawReply{};
}

// A request with a JSON body, read over a connection of its own.
RawReply raw_send(const std::string& method, const std::string& path, const std::string& body) {
  RawConnection connection(InProcessService::get().port());
  EXPECT_TRUE(connection.send(
      raw_request(method, path,
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body)));
  auto reply = connection.read_reply(false);
  EXPECT_TRUE(reply) << method << " " << path;
  return reply ? *reply : RawReply{};
}

void expect_same(const RawReply& worker, const RawReply& loop, const std::string& what) {
  EXPECT_EQ(worker.status_line, loop.status_line) << what;
  EXPECT_EQ(worker.headers, loop.headers) << what;
  EXPECT_EQ(worker.body, loop.body) << what;
}

class ReadyForms : public InProcessSuite {
 protected:
  static void SetUpTestSuite() {
    ResourceSuite::SetUpTestSuite();
    dirs->add_network("rf");
    dirs->add_network("other");
    dirs->add_network("sr");
    start({{"TESTING", "1"}});
  }
};

TEST_F(ReadyForms, EachReadyFormAnswersOnTheLoopWithTheWorkersReply) {
  // With a loop bound of 0 every ready form declines and the view runs on a worker (the first
  // request of a path makes what the loop then gives: a HEAD, since the loop gives a HEAD the head
  // of a kept reply whatever its length); with the default bound the loop answers.
  const std::vector<std::string> paths = {"/trelnets", "/trelnets/rf", "/trelnets/rf/roles", "/trelnets/rf/bxp-streams",
                                          "/trelnets/rf/zone_bounds"};
  for (const std::string& path : paths) {
    std::map<std::string, RawReply> worker;
    {
      ScopedEnv bound("MAX_LOOP_REPLY_BYTES", "0");
      for (const std::string method : {"HEAD", "GET"}) {
        const auto before = web::route_counts();
        worker[method] = raw_get(method, path);
        EXPECT_EQ(web::route_counts().ready_declined, before.ready_declined + 1) << method << " " << path;
        EXPECT_EQ(worker[method].status, 200) << method << " " << path;
      }
    }
    EXPECT_EQ(worker["HEAD"].headers, worker["GET"].headers) << path;
    for (const std::string method : {"GET", "HEAD"}) {
      const auto before = web::route_counts();
      const RawReply loop = raw_get(method, path);
      EXPECT_EQ(web::route_counts().ready_answered, before.ready_answered + 1) << method << " " << path;
      expect_same(worker[method], loop, method + " " + path);
    }
  }
}

TEST_F(ReadyForms, OneKeptTextServesEveryRouteOfAResource) {
  ASSERT_EQ(raw_get("GET", "/trelnets/other/bxp-streams").status, 200);
  const auto before = resources::kept_reply_counts();
  const RawReply other_route = raw_get("GET", "/trelnets/other/bxp_streams");
  const auto after = resources::kept_reply_counts();
  EXPECT_EQ(other_route.status, 200);
  EXPECT_EQ(after.served_on_loop, before.served_on_loop + 1);
  EXPECT_EQ(after.made, before.made);
}

TEST_F(ReadyForms, AReplyLongerThanTheLoopsBoundIsWrittenByAWorker) {
  const RawReply made = raw_get("GET", "/trelnets/rf/roles");
  ASSERT_EQ(made.status, 200);
  const RawReply list = raw_get("GET", "/trelnets");
  ASSERT_EQ(list.status, 200);
  ScopedEnv bound("MAX_LOOP_REPLY_BYTES", "64");
  const auto kept_before = resources::kept_reply_counts();
  const auto routes_before = web::route_counts();
  expect_same(made, raw_get("GET", "/trelnets/rf/roles"), "roles");
  expect_same(list, raw_get("GET", "/trelnets"), "list");
  const auto kept_after = resources::kept_reply_counts();
  const auto routes_after = web::route_counts();
  EXPECT_EQ(kept_after.too_large_for_loop, kept_before.too_large_for_loop + 1);
  EXPECT_EQ(kept_after.served_on_worker, kept_before.served_on_worker + 1);
  EXPECT_EQ(kept_after.made, kept_before.made);  // from the kept text, not the database
  EXPECT_EQ(routes_after.ready_declined, routes_before.ready_declined + 2);
  EXPECT_EQ(routes_after.ready_answered, routes_before.ready_answered);
}

TEST_F(ReadyForms, AfterAChangeTheLoopAnswersTheListWithTheChange) {
  // The worker that made a change reads the network's settings again, so the list asked for next
  // finds the changed entry read: the loop answers it, and with the change.
  ASSERT_EQ(raw_get("GET", "/trelnets").status, 200);
  for (const std::string mode : {"camr", "mt", "camr"}) {
    const RawReply patched = raw_send("PATCH", "/trelnets/other/run_mode", R"({"run_mode": ")" + mode + R"("})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    const auto before = web::route_counts();
    const RawReply list = raw_get("GET", "/trelnets");
    EXPECT_EQ(web::route_counts().ready_answered, before.ready_answered + 1) << mode;
    EXPECT_NE(list.body.find(R"("name": "other")"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find(R"("run_mode": ")" + mode + R"(")"), std::string::npos) << mode << ": " << list.body;
  }
}

TEST_F(ReadyForms, TheDescriptionOnTheLoopIsTheNetworkAsItIsNow) {
  // Answered on the loop once the settings cache vouches for the network's file, and never from a
  // reading that a change of the file, by the service or another process, in place or within one
  // timestamp tick, or a rename, left behind.
  const auto description = [](const std::string& name) { return raw_get("GET", "/trelnets/" + name); };
  const auto run_mode_of = [](const RawReply& reply) {
    const auto at = reply.body.find(R"("run_mode": ")");
    if (at == std::string::npos) return std::string("status ") + std::to_string(reply.status);
    const auto begin = at + 13;
    return reply.body.substr(begin, reply.body.find('"', begin) - begin);
  };
  const std::string file = dirs->network_file("other");
  for (const std::string mode : {"camr", "mt"}) {
    const RawReply patched = raw_send("PATCH", "/trelnets/other/run_mode", R"({"run_mode": ")" + mode + R"("})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    const auto before = web::route_counts();
    EXPECT_EQ(run_mode_of(description("other")), mode);
    EXPECT_EQ(web::route_counts().ready_answered, before.ready_answered + 1) << mode;
  }
  for (const std::string mode : {"WRITTEN", "TWICE-1", "TWICE-2"}) {  // the last two within one tick
    exec_sql(file, "UPDATE settings SET value = '" + mode + "' WHERE key = 'run_mode'");
    if (mode == "TWICE-1") continue;
    EXPECT_EQ(run_mode_of(description("other")), mode);
    EXPECT_EQ(run_mode_of(description("other")), mode);  // read again, then from the loop
  }
  ASSERT_EQ(raw_send("PATCH", "/trelnets/other", R"({"name": "other-away"})").status, 200);
  EXPECT_EQ(description("other").status, 404);
  EXPECT_EQ(run_mode_of(description("other-away")), "TWICE-2");
  ASSERT_EQ(raw_send("PATCH", "/trelnets/other-away", R"({"name": "other"})").status, 200);
  EXPECT_EQ(description("other-away").status, 404);
  ASSERT_EQ(raw_send("PATCH", "/trelnets/other/run_mode", R"({"run_mode": "mt"})").status, 200);
}

TEST_F(ReadyForms, AfterAChangeTheLoopAnswersTheNetworksKeptRepliesWithTheChange) {
  // The worker that made a change makes again the network's kept replies that readers asked for,
  // from the file as it is after the change: the roles asked for next are answered on the loop,
  // with the change, however close together the changes come.
  const std::string roles = "/trelnets/rf/roles";
  const auto rename_role = [](const std::string& name) {
    const RawReply patched = raw_send("PATCH", "/trelnets/rf/roles/3", R"({"name": ")" + name + R"("})");
    EXPECT_EQ(patched.status, 200) << patched.body;
  };
  const auto shows = [](const RawReply& reply, const std::string& name) {
    return reply.body.find(R"("name": ")" + name + R"(")") != std::string::npos;
  };
  rename_role("PRIMED");  // what earlier tests asked for of the network is made again, once
  ASSERT_EQ(raw_get("GET", roles).status, 200);
  for (const std::string name : {"FIRST", "SECOND", "THIRD"}) {
    const auto kept_before = resources::kept_reply_counts();
    rename_role(name);
    EXPECT_EQ(resources::kept_reply_counts().remade, kept_before.remade + 1) << name;
    const auto before = web::route_counts();
    const RawReply list = raw_get("GET", roles);
    EXPECT_EQ(web::route_counts().ready_answered, before.ready_answered + 1) << name;
    EXPECT_TRUE(shows(list, name)) << list.body;
  }

  // A reply made again that no reader asked for is not made again at the next change.
  rename_role("FOURTH");
  auto kept_before = resources::kept_reply_counts();
  rename_role("FIFTH");
  EXPECT_EQ(resources::kept_reply_counts().remade, kept_before.remade);
  EXPECT_TRUE(shows(raw_get("GET", roles), "FIFTH"));

  // A write by another process right after the writer made the roles again is seen at once.
  kept_before = resources::kept_reply_counts();
  rename_role("SIXTH");
  EXPECT_EQ(resources::kept_reply_counts().remade, kept_before.remade + 1);
  exec_sql(dirs->network_file("rf"), "UPDATE roles SET name = 'WRITTEN' WHERE id = 3");
  const RawReply list = raw_get("GET", roles);
  EXPECT_TRUE(shows(list, "WRITTEN")) << list.body;
  rename_role("DEFAULT TAG");
}

// Writers add roles to one network while readers poll its roles: a writer's read right after its
// change shows the change whether the loop or a worker answers it, and no change is lost.
TEST_F(ReadyForms, ChangesWhileOthersPollAreEachSeenByTheirWritersNextRead) {
  constexpr int kWriters = 6;
  constexpr int kRolesEach = 8;
  const std::string roles = "/trelnets/other/roles";
  const auto has_role = [](const Answer& list, const std::string& name) {
    for (const Json& r : list.body["roles"]) {
      if (r["name"] == name) return true;
    }
    return false;
  };
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (writing.load()) {
        if (send("GET", roles).status != 200) ++failures;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kRolesEach; ++k) {
        const std::string name = "W" + std::to_string(w) + "-" + std::to_string(k);
        const Answer created = send("POST", roles, Json{{"name", name}, {"network_period", k}});
        if (created.status != 201) {
          ADD_FAILURE() << name << ": " << created.status << " " << created.body.dump();
          continue;
        }
        if (!has_role(send("GET", roles), name)) ADD_FAILURE() << name << " not in the next read of its writer";
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const Answer list = send("GET", roles);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kRolesEach; ++k) {
      const std::string name = "W" + std::to_string(w) + "-" + std::to_string(k);
      EXPECT_TRUE(has_role(list, name)) << name;
    }
  }
}

// Once the folder watch vouches for network sr's file as it is now: a reply kept of it is then
// given from the loop.
bool vouched() {
  return eventually([] {
    raw_get("GET", "/trelnets/sr/bxp-streams");
    const auto before = resources::kept_reply_counts();
    raw_get("GET", "/trelnets/sr/bxp-streams");
    return resources::kept_reply_counts().served_on_loop > before.served_on_loop;
  });
}

// Holds a database file locked against readers, as a writer does while it commits: a build that
// reads the file waits until release().
class ReadersLockedOut {
 public:
  explicit ReadersLockedOut(const std::string& file) : db_(file, SQLite::OPEN_READWRITE) {
    db_.exec("BEGIN EXCLUSIVE");
  }
  ~ReadersLockedOut() { release(); }
  ReadersLockedOut(const ReadersLockedOut&) = delete;
  ReadersLockedOut& operator=(const ReadersLockedOut&) = delete;
  void release() {
    if (std::exchange(locked_, false)) db_.exec("ROLLBACK");
  }

 private:
  SQLite::Database db_;
  bool locked_ = true;
};

TEST_F(ReadyForms, RequestsAtOnceForOneReplyShareItsOneBuild) {
  struct Case {
    std::string target;
    std::vector<std::string> methods;  // the first builds; the others come while it builds
  };
  const std::vector<Case> cases = {
      {"/trelnets/sr/roles?heads", {"HEAD", "HEAD", "HEAD", "HEAD"}},  // never kept (a query string)
      {"/trelnets/sr/roles?get", {"GET", "HEAD", "HEAD"}},
      {"/trelnets/sr/roles?head", {"HEAD", "GET"}},
      {"/trelnets/sr/roles", {"GET", "HEAD"}},  // kept
  };
  const std::string file = dirs->network_file("sr");
  for (const Case& c : cases) {
    exec_sql(file, "UPDATE roles SET name = '" + c.target + "' WHERE id = 3");  // nothing kept holds
    ASSERT_TRUE(vouched()) << c.target;
    const bool kept = c.target.find('?') == std::string::npos;
    const std::size_t kept_bytes = models::kept_files::bytes();
    const std::uint64_t builds = models::kept_files::builds();
    const std::uint64_t waits = models::kept_files::waits();
    std::vector<RawReply> replies(c.methods.size());
    std::vector<std::thread> requests;
    {
      ReadersLockedOut lock(file);
      requests.emplace_back([&] { replies[0] = raw_get(c.methods[0], c.target); });
      EXPECT_TRUE(eventually([&] { return models::kept_files::builds() == builds + 1; })) << c.target;
      for (std::size_t i = 1; i < c.methods.size(); ++i) {
        requests.emplace_back([&, i] { replies[i] = raw_get(c.methods[i], c.target); });
      }
      EXPECT_TRUE(eventually([&] { return models::kept_files::waits() == waits + c.methods.size() - 1; },
                             std::chrono::seconds(20)))
          << c.target << ": " << models::kept_files::waits() - waits << " waited";
      lock.release();
      for (auto& request : requests) request.join();
    }
    EXPECT_EQ(models::kept_files::builds(), builds + 1) << c.target;
    // A HEAD of the target now is answered with no build: its reply (or only its length) is kept.
    replies.push_back(raw_get("HEAD", c.target));
    EXPECT_EQ(models::kept_files::builds(), builds + 1) << c.target;
    const std::size_t kept_now = models::kept_files::bytes();
    const RawReply get = raw_get("GET", c.target);
    ASSERT_EQ(get.status, 200) << c.target;
    EXPECT_NE(get.body.find(c.target), std::string::npos) << c.target;
    if (!kept) {
      EXPECT_LT(kept_now - kept_bytes, get.body.size()) << c.target << ": nothing of its body stays";
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (i < c.methods.size() && c.methods[i] == "GET") {
        expect_same(get, replies[i], c.target + " GET");
      } else {
        EXPECT_EQ(replies[i].status_line, get.status_line) << c.target;
        EXPECT_EQ(replies[i].headers, get.headers) << c.target;
        EXPECT_EQ(replies[i].body, "") << c.target;
      }
    }
  }
}

// Requests waiting for one build hold no worker: more of them than the service has workers wait
// on a build held unfinished, and a route of another network answered by a worker is still
// answered; at the build's end each waiter gets the reply the build made.
TEST_F(ReadyForms, RequestsWaitingOnABuildLeaveTheWorkersToOtherRequests) {
  const std::string file = dirs->network_file("sr");
  const std::vector<std::string> targets = {"/trelnets/sr/roles?waiters", "/trelnets/sr/roles"};
  constexpr std::size_t kWaiters = 80;  // more than the in-process service's 64 workers
  for (const std::string& target : targets) {
    exec_sql(file, "UPDATE roles SET name = '" + target + "' WHERE id = 3");  // nothing kept holds
    ASSERT_TRUE(vouched()) << target;
    const std::uint64_t builds = models::kept_files::builds();
    const std::uint64_t waits = models::kept_files::waits();
    std::vector<RawReply> replies(kWaiters + 1);
    std::vector<std::string> methods(kWaiters + 1);
    std::vector<std::thread> requests;
    std::atomic<bool> probed{false};
    RawReply probe;
    std::thread prober;
    {
      ReadersLockedOut lock(file);
      methods[0] = "GET";
      requests.emplace_back([&] { replies[0] = raw_get(methods[0], target); });
      ASSERT_TRUE(eventually([&] { return models::kept_files::builds() == builds + 1; })) << target;
      for (std::size_t i = 1; i <= kWaiters; ++i) {
        methods[i] = i % 2 ? "HEAD" : "GET";
        requests.emplace_back([&, i] { replies[i] = raw_get(methods[i], target); });
      }
      EXPECT_TRUE(eventually([&] { return models::kept_files::waits() >= waits + kWaiters; }, std::chrono::seconds(20)))
          << target << ": " << models::kept_files::waits() - waits << " waiting";
      prober = std::thread([&] {
        probe = raw_get("GET", "/trelnets/other/roles?probe");
        probed = true;
      });
      EXPECT_TRUE(eventually([&] { return probed.load(); }, std::chrono::seconds(20)))
          << target << ": a worker route waits behind the waiters";
      lock.release();
      for (auto& request : requests) request.join();
      prober.join();
    }
    EXPECT_EQ(probe.status, 200) << target;
    EXPECT_EQ(models::kept_files::builds(), builds + 2) << target << ": the one build and the probe's";
    const RawReply get = raw_get("GET", target);
    ASSERT_EQ(get.status, 200) << target;
    EXPECT_NE(get.body.find(target), std::string::npos) << target;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status_line, get.status_line) << target << " " << i;
      EXPECT_EQ(replies[i].headers, get.headers) << target << " " << i;
      EXPECT_EQ(replies[i].body, methods[i] == "GET" ? get.body : "") << target << " " << i;
    }
  }
}

TEST_F(ReadyForms, AHeadOfAKeptReplyLongerThanTheLoopsBoundIsAnsweredOnTheLoop) {
  ASSERT_TRUE(vouched());
  const RawReply get = raw_get("GET", "/trelnets/sr/roles");
  ASSERT_EQ(get.status, 200);
  ASSERT_TRUE(eventually([] {
    const auto before = resources::kept_reply_counts();
    raw_get("GET", "/trelnets/sr/roles");
    return resources::kept_reply_counts().served_on_loop > before.served_on_loop;
  }));
  ScopedEnv bound("MAX_LOOP_REPLY_BYTES", "64");
  const auto kept_before = resources::kept_reply_counts();
  const auto routes_before = web::route_counts();
  const RawReply head = raw_get("HEAD", "/trelnets/sr/roles");
  EXPECT_EQ(web::route_counts().ready_answered, routes_before.ready_answered + 1);
  EXPECT_EQ(resources::kept_reply_counts().served_on_loop, kept_before.served_on_loop + 1);
  EXPECT_EQ(resources::kept_reply_counts().made, kept_before.made);
  EXPECT_EQ(head.status_line, get.status_line);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace trel::test
