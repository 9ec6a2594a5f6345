// The zone bounds resources over HTTP against the real server binary and real network databases:
// every reply of the list and of one box (texts, statuses, key order), the notification each one
// records, bodies that the parsers refuse, the running guard of a create (a lumend stand-in that
// runs for the network, its workers on a real redis-server), durability across a restart, and the
// API description.
#include <SQLiteCpp/Database.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resources/resource_fixture.h"

namespace trel::test {
namespace {

// Arguments go axis by axis, minimum before maximum, and nullptr stands for a bound that is not
// set and appears as JSON null. The order of the keys matters, because run() compares dumped text
// and not just values.
Json box(Json id, Json min_x, Json max_x, Json min_y, Json max_y, Json min_z, Json max_z) {
  return {{"id", id},       {"min_x", min_x}, {"max_x", max_x}, {"min_y", min_y},
          {"max_y", max_y}, {"min_z", min_z}, {"max_z", max_z}};
}

// The box with id 1 that a network starts with, and the value a DELETE of box 1 brings back. The
// bounds are in mm, so each axis reaches 1 km either way from zero.
const Json kWidest = box(1, -1000000, 1000000, -1000000, 1000000, -1000000, 1000000);

// The networks are set up once for the suite, so boxes created by one test are still there for the
// next. Each test therefore works on ids of its own in "zones" (2 and 3, 5 and 6, 20 and 21, from
// 100, from 200). The list test expects exactly what it created itself beside box 1, so it has to
// run before the tests that leave other boxes behind.
class ZoneBoundsOverRest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    shared_redis().flush_all();
    ServiceSuite::SetUpTestSuite();
    dirs->add_network("zones");
    dirs->add_network("running");
    // Empties the table so that this network lacks even box 1. The database object is a temporary,
    // so its connection closes at the end of the statement, before the server starts.
    SQLite::Database(dirs->add_network("no-zones"), SQLite::OPEN_READWRITE).exec("DELETE FROM zone_bounds");
    start({{"REDIS_HOST", "127.0.0.1"}});
  }

  static std::size_t notification_count(const std::string& name) { return notifications(name).size(); }
  // Needs at least one notification, since back() of an empty array is undefined. run() calls it
  // only after it has seen the count grow by one.
  static Json last_notification(const std::string& name) { return notifications(name).back(); }

  // One request and all that is expected of it. The path is what follows ".../zone_bounds": empty
  // for the list, "/5" for box 5.
  struct Case {
    std::string method, path, body;
    int status;
    Json reply;
    bool recorded;  // one notification with the reply's message and classification
  };
  // Sends the cases in order against one network. They are not independent: each sees what the
  // earlier ones stored, so moving or removing a line can change the replies expected further
  // down.
  static void run(const std::string& network, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
      // Counted anew for each case, so notifications of earlier cases and tests do not matter.
      const std::size_t before = notification_count(network);
      HttpReply reply = request_raw(c.method, "/trelnets/" + network + "/zone_bounds" + c.path, c.body);
      EXPECT_EQ(reply.status, c.status);
      // Dumped text is compared because it also fixes key order and number type: 5 and 5.0 are
      // equal as JSON values but differ as text.
      EXPECT_EQ(reply.json.dump(), c.reply.dump());
      // Also proves that a case with recorded false adds nothing. It is an ASSERT because the
      // lines below read the last notification; a failure leaves run(), skipping the rest of the
      // table, and the calling test goes on.
      ASSERT_EQ(notification_count(network), before + (c.recorded ? 1 : 0));
      if (c.recorded) {
        Json last = last_notification(network);
        EXPECT_EQ(last["message"], c.reply["message"]);
        EXPECT_EQ(last["classification"], c.reply["classification"]);
      }
    }
  }
};

TEST_F(ZoneBoundsOverRest, TheListAndCreatingABox) {
  // Equal bounds get this reply too: min_x 5 with max_x 5 is answered 409.
  const Json limits = envelope("The minimum bound cannot exceed the maximum bound.", 1);
  // What the request with "id": "2" and "max_x": "5" must give: both texts come back as integers,
  // and the bounds it leaves out come back as null.
  const Json created = box(2, -5, 5, nullptr, nullptr, 7, nullptr);
  // The refused creates for id 2 must store nothing, or the later valid create of 2 would be told
  // that the box exists. A create answers with the box itself under "zone_bounds", while the list
  // answers with an array. Refusals with 400 leave no notification; those with 409 do.
  run("zones", {
                   {"GET",
                    "",
                    "",
                    200,
                    {{"zone_bounds", {kWidest}}, {"message", "Retrieved all Bounding Boxes"}, {"classification", 4}},
                    false},
                   {"POST", "", "{}", 400, envelope("Bounding Box id is required.", 1), false},
                   {"POST", "", R"({"id": "two"})", 400, envelope("Bounding Box id is required.", 1), false},
                   {"POST", "", R"({"id": 2, "max_y": 1.5})", 400,
                    envelope("The maximum Y distance. Measured in mm.", 1), false},
                   {"POST", "", "[1]", 400, envelope("The request body must be a JSON object.", 1), false},
                   // The existence test comes before the bounds test.
                   {"POST", "", R"({"id": 1, "min_x": 5, "max_x": 1})", 409,
                    envelope("Bounding Box with id '1' already exists.", 1), true},
                   {"POST", "", R"({"id": 2, "min_x": 5, "max_x": 5})", 409, limits, true},
                   {"POST", "", R"({"id": 2, "min_x": 0, "max_x": 10, "min_y": 3, "max_y": 1})", 409, limits, true},
                   // An axis with one bound is not tested; texts of digits are integers.
                   {"POST",
                    "",
                    R"({"id": "2", "min_x": -5, "max_x": "5", "min_z": 7})",
                    200,
                    {{"zone_bounds", created}, {"message", "Created new Bounding Box"}, {"classification", 3}},
                    true},
                   {"POST",
                    "",
                    R"({"id": 3})",
                    200,
                    {{"zone_bounds", box(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
                     {"message", "Created new Bounding Box"},
                     {"classification", 3}},
                    true},
                   {"GET",
                    "",
                    "",
                    200,
                    {{"zone_bounds", {kWidest, created, box(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)}},
                     {"message", "Retrieved all Bounding Boxes"},
                     {"classification", 4}},
                    false},
               });
  // An empty table is a normal answer: status 200 with an empty array, not a 404.
  run("no-zones",
      {
          {"GET",
           "",
           "",
           200,
           {{"zone_bounds", Json::array()}, {"message", "Retrieved all Bounding Boxes"}, {"classification", 4}},
           false},
      });
}

TEST_F(ZoneBoundsOverRest, OneBox) {
  ASSERT_EQ(
      request_raw("POST", "/trelnets/zones/zone_bounds", R"({"id": 5, "min_x": -5, "max_x": 5, "min_z": 7})").status,
      200);
  // Box 6 exists only to be removed, which leaves box 5 for the chain of changes.
  ASSERT_EQ(request_raw("POST", "/trelnets/zones/zone_bounds", R"({"id": 6})").status, 200);
  const Json limits = envelope("The minimum bound cannot exceed the maximum bound.", 1);
  const Json missing = envelope("The Bounding Box you are looking for does not exist.", 1);
  // Replies to GET and PATCH of one box hold it in an array of one element, which the braces
  // around b create.
  auto one = [](const Json& b, const char* message, int classification) {
    return Json{{"zone_bounds", {b}}, {"message", message}, {"classification", classification}};
  };
  // Box 5 carries its state from line to line: min_x goes -5, 6, -7, max_y becomes 100, then min_z
  // is cleared by an explicit null while max_z becomes 4. A key left out keeps its stored value.
  // The refused change with max_x 1 must store no part of itself, which shows when the next reply
  // still has max_x 5. Removing box 6 a second time gets the same 200, and DELETE of box 1
  // restores the default instead of removing it.
  run("zones",
      {
          {"GET", "/5", "", 200, one(box(5, -5, 5, nullptr, nullptr, 7, nullptr), "Retrieved Bounding Box.", 4), false},
          {"GET", "/9", "", 404, envelope("Bounding Box not found", 1), true},
          // Without a box the body is not read.
          {"PATCH", "/9", "not json", 404, missing, true},
          {"PATCH", "/5", R"({"min_x": "low"})", 400, envelope("The minimum X distance. Measured in mm.", 1), false},
          {"PATCH", "/5", "[1]", 400, envelope("The request body must be a JSON object.", 1), false},
          {"PATCH", "/5", R"({"min_y": 0, "max_y": 0})", 409, limits, true},
          {"PATCH", "/5", R"({"min_x": -1, "max_x": 1, "min_z": 3, "max_z": 2})", 409, limits, true},
          // Only the request's own bounds are tested: 6 may pass the stored max_x 5.
          {"PATCH", "/5", R"({"min_x": 6})", 200,
           one(box(5, 6, 5, nullptr, nullptr, 7, nullptr), "Bounding Box updated", 3), true},
          // The converted values are stored ("-7" is -7); "id" and unknown keys are ignored.
          {"PATCH", "/5", R"({"min_x": "-7", "id": 8, "max_y": 100, "other": 1})", 200,
           one(box(5, -7, 5, nullptr, 100, 7, nullptr), "Bounding Box updated", 3), true},
          {"PATCH", "/5", R"({"min_z": null, "max_z": 4})", 200,
           one(box(5, -7, 5, nullptr, 100, nullptr, 4), "Bounding Box updated", 3), true},
          {"PATCH", "/5", R"({"nothing": 1})", 200,
           one(box(5, -7, 5, nullptr, 100, nullptr, 4), "Bounding Box updated", 3), true},
          {"PATCH", "/5", "", 500,
           envelope("An error occurred while updating the Bounding Box: the request body is not a JSON object", 1),
           true},
          {"GET", "/5", "", 200, one(box(5, -7, 5, nullptr, 100, nullptr, 4), "Retrieved Bounding Box.", 4), false},
          {"DELETE", "/6", "", 200, envelope("Bounding Box successfully removed.", 3), true},
          {"GET", "/6", "", 404, envelope("Bounding Box not found", 1), true},
          {"DELETE", "/6", "", 200, envelope("Bounding Box successfully removed.", 3), true},
          {"PATCH", "/1", R"({"min_x": -10, "max_x": 10, "max_z": 0})", 200,
           one(box(1, -10, 10, -1000000, 1000000, -1000000, 0), "Bounding Box updated", 3), true},
          {"DELETE", "/1", "", 200, envelope("Bounding Box successfully reset to default.", 3), true},
          {"GET", "/1", "", 200, one(kWidest, "Retrieved Bounding Box.", 4), false},
          {"DELETE", "/1", "", 200, envelope("Bounding Box successfully reset to default.", 3), true},
      });
  // Resetting a default box that is not stored stores nothing.
  run("no-zones", {
                      {"DELETE", "/1", "", 200, envelope("Bounding Box successfully reset to default.", 3), true},
                      {"GET", "/1", "", 404, envelope("Bounding Box not found", 1), true},
                  });
}

TEST_F(ZoneBoundsOverRest, ANetworkThatIsNotStoredIs404) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", ""}, {"GET", "/1"}, {"PATCH", "/1"}, {"DELETE", "/1"}}) {
    // The body would be valid for a create, so the 404 can come only from the unknown network. It
    // is sent with every method, including those that need no body.
    HttpReply reply = request_raw(method, "/trelnets/nowhere/zone_bounds" + path, R"({"id": 4})");
    EXPECT_EQ(reply.status, 404) << method << path;
    EXPECT_EQ(reply.json, envelope("No TRELNet named nowhere is stored.", 1)) << method << path;
  }
}

// Covers the three kinds of write: box 20 is created and then changed, box 21 is created and then
// removed.
TEST_F(ZoneBoundsOverRest, ChangesOutliveARestart) {
  ASSERT_EQ(request_raw("POST", "/trelnets/zones/zone_bounds", R"({"id": 20, "min_x": 1, "max_x": 2})").status, 200);
  ASSERT_EQ(request_raw("PATCH", "/trelnets/zones/zone_bounds/20", R"({"max_y": 9})").status, 200);
  ASSERT_EQ(request_raw("POST", "/trelnets/zones/zone_bounds", R"({"id": 21})").status, 200);
  ASSERT_EQ(request_raw("DELETE", "/trelnets/zones/zone_bounds/21").status, 200);
  restart();
  // Holds min_x and max_x from the create and max_y from the change, so both writes must have
  // survived.
  EXPECT_EQ(request_raw("GET", "/trelnets/zones/zone_bounds/20").json["zone_bounds"][0],
            box(20, 1, 2, nullptr, 9, nullptr, nullptr));
  EXPECT_EQ(request_raw("GET", "/trelnets/zones/zone_bounds/21").status, 404);
}

TEST_F(ZoneBoundsOverRest, ARunningNetworkRefusesOnlyTheCreate) {
  std::optional<RunningNetwork> lumend(std::in_place, dirs->network_file("running"));
  const Json guard = envelope("Can not execute post bounding box request on a running TRELNet.", 1);
  // On a network that is not running, "{}" is answered 400 for the missing id; the 409 here shows
  // that the guard decides first. The PATCH goes through while the network runs.
  run("running", {
                     // The guard comes before the body is read.
                     {"POST", "", "{}", 409, guard, true},
                     {"POST", "", R"({"id": 7})", 409, guard, true},
                     {"PATCH",
                      "/1",
                      R"({"min_x": -3})",
                      200,
                      {{"zone_bounds", {box(1, -3, 1000000, -1000000, 1000000, -1000000, 1000000)}},
                       {"message", "Bounding Box updated"},
                       {"classification", 3}},
                      true},
                 });
  // Must come before the second table, whose create is accepted only once the network no longer
  // runs. That create uses id 7 again, so it also shows that the refused one stored nothing.
  lumend.reset();
  run("running", {
                     {"POST",
                      "",
                      R"({"id": 7})",
                      200,
                      {{"zone_bounds", box(7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
                       {"message", "Created new Bounding Box"},
                       {"classification", 3}},
                      true},
                 });
}

// Many clients create the same box at once: one is created, every other is told it exists.
TEST_F(ZoneBoundsOverRest, ConcurrentCreatesOfOneBoxGiveOneSuccess) {
  constexpr int kClients = 16;
  for (int round = 0; round < 3; ++round) {
    // A fresh id for each round (100, 101, 102), since the box of the round before stays stored.
    const std::string id = std::to_string(100 + round);
    // Sized before the threads start, so each client writes only its own element and no lock is
    // needed.
    std::vector<int> statuses(kClients);
    std::vector<std::string> messages(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined within the round.
      clients.emplace_back([&, c] {
        // min_x is the client's number, 0 to 15, and so below max_x 100: the bounds test passes
        // for each client, leaving the taken id as the reason for a 409.
        HttpReply reply = request_raw("POST", "/trelnets/zones/zone_bounds",
                                      R"({"id": )" + id + R"(, "min_x": )" + std::to_string(c) + R"(, "max_x": 100})");
        statuses[c] = reply.status;
        // Falls back to the raw body when the reply has no message, so that a failure still prints
        // something useful.
        messages[c] = reply.json.value("message", reply.body);
      });
    }
    for (auto& t : clients) t.join();
    int created = 0;
    for (int c = 0; c < kClients; ++c) {
      if (statuses[c] == 200) {
        ++created;
      } else {
        EXPECT_EQ(statuses[c], 409) << messages[c];
        EXPECT_EQ(messages[c], "Bounding Box with id '" + id + "' already exists.");
      }
    }
    EXPECT_EQ(created, 1) << "round " << round;
  }
}

// Clients change a box while another removes it: each change is answered 200 (it was stored before
// the removal) or 404 (the box was gone), never 500; the box ends removed.
TEST_F(ZoneBoundsOverRest, ChangesRacingARemovalAreAnsweredAsFoundOrNot) {
  for (int round = 0; round < 3; ++round) {
    const std::string path = "/trelnets/zones/zone_bounds/" + std::to_string(200 + round);
    ASSERT_EQ(
        request_raw("POST", "/trelnets/zones/zone_bounds", R"({"id": )" + std::to_string(200 + round) + "}").status,
        200);
    std::vector<int> statuses(8);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        // Statuses start at 0, so each client sends at least one change and at most five. It stops
        // at its first 404, because nothing creates the box again within the round.
        for (int i = 0; i < 5 && statuses[c] != 404; ++i) {
          HttpReply reply = request_raw("PATCH", path, R"({"min_x": )" + std::to_string(i) + "}");
          statuses[c] = reply.status;
          EXPECT_TRUE(reply.status == 200 || reply.status == 404) << reply.body;
        }
      });
    }
    // Sent while the clients may still be sending changes; it must succeed however many of them
    // came first.
    EXPECT_EQ(request_raw("DELETE", path).status, 200);
    // Joined before the last GET so that no change is still under way. The 404 then also shows
    // that a late change did not bring the box back.
    for (auto& t : clients) t.join();
    EXPECT_EQ(request_raw("GET", path).status, 404);
  }
}

TEST_F(ZoneBoundsOverRest, TheApiDescription) {
  // Kept as a named copy because list and one below are references into it.
  const Json paths = request("GET", "/swagger.json").json["paths"];
  const Json& list = paths["/trelnets/{trel_name}/zone_bounds"];
  const Json& one = paths["/trelnets/{trel_name}/zone_bounds/{id}"];
  EXPECT_EQ(list["get"]["tags"], Json::array({"Zone Bounds"}));
  // The example is compared as text to fix its key order. The one for a create includes the id;
  // the one for a change, further down, leaves it out because the path names the box.
  EXPECT_EQ(
      list["post"]["parameters"][1]["schema"]["example"].dump(),
      R"({"id":1,"min_x":-1000000,"max_x":1000000,"min_y":-1000000,"max_y":1000000,"min_z":-1000000,"max_z":1000000})");
  EXPECT_EQ(list["post"]["parameters"][1]["name"], "zone_bounds_post_body");
  // The id comes before the body in the parameters, so the body of a change is at index 2, while
  // that of a create is at 1. The extra parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(one["patch"]["parameters"][1], (Json{{"in", "path"},
                                                 {"name", "id"},
                                                 {"description", "The id of the zone bound to use."},
                                                 {"required", true},
                                                 {"type", "string"}}));
  EXPECT_EQ(one["patch"]["parameters"][2]["schema"]["example"].dump(),
            R"({"min_x":-1000000,"max_x":1000000,"min_y":-1000000,"max_y":1000000,"min_z":-1000000,"max_z":1000000})");
  EXPECT_EQ(one["patch"]["responses"]["409"]["description"], "Conflict");
  EXPECT_EQ(one["delete"]["responses"]["200"]["description"], "Item deleted.");
  EXPECT_EQ(one["delete"]["summary"], "The DELETE method for a single zone bound.");
  EXPECT_EQ(list["post"]["summary"], "Create a new Zone Bound object.");
}

}  // namespace
}  // namespace trel::test
