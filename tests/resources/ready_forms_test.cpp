// The ready forms of the routes answered on the event loops, served by the application inside this
// test binary over real network databases: each answers its route once the speed layer holds what
// it needs (the kept network list, the kept replies of a settled file), counted where the loop
// answered it, and its reply is byte for byte the reply of the view on a worker, for GET and HEAD,
// status line and headers included. One kept text serves every route of a resource, and a reply
// longer than the loop's bound is written by a worker from the kept text.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resources/api.h"
#include "resources/in_process_service.h"
#include "server/raw_http.h"
#include "server/web_app.h"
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
    start({{"TESTING", "1"}});
    // Settled files and folder: the lists made of them are kept from now on.
    std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  }
};

TEST_F(ReadyForms, EachReadyFormAnswersOnTheLoopWithTheWorkersReply) {
  // With a loop bound of 0 every ready form declines and the view runs on a worker (the first GET
  // of a path makes what the loop then gives); with the default bound the loop answers.
  const std::vector<std::string> paths = {"/trelnets", "/trelnets/rf/roles", "/trelnets/rf/bxp-streams",
                                          "/trelnets/rf/zone_bounds"};
  for (const std::string& path : paths) {
    std::map<std::string, RawReply> worker;
    {
      ScopedEnv bound("MAX_LOOP_REPLY_BYTES", "0");
      for (const std::string method : {"GET", "HEAD"}) {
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
    const std::string body = R"({"run_mode": ")" + mode + R"("})";
    RawConnection connection(InProcessService::get().port());
    ASSERT_TRUE(connection.send(raw_request(
        "PATCH", "/trelnets/other/run_mode",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body)));
    const auto patched = connection.read_reply(false);
    ASSERT_TRUE(patched);
    ASSERT_EQ(patched->status, 200) << patched->body;
    const auto before = web::route_counts();
    const RawReply list = raw_get("GET", "/trelnets");
    EXPECT_EQ(web::route_counts().ready_answered, before.ready_answered + 1) << mode;
    EXPECT_NE(list.body.find(R"("name": "other")"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find(R"("run_mode": ")" + mode + R"(")"), std::string::npos) << mode << ": " << list.body;
  }
}

}  // namespace
}  // namespace trel::test
