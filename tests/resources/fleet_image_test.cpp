// The fleet image resource over HTTP against the real server binary and real network databases:
// every reply of GET and PATCH, the notification each one records, the durability of a change,
// and the API description of both operations.
#include <SQLiteCpp/Database.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resources/resource_fixture.h"

namespace trel::test {
namespace {

class FleetImageOverRest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    dirs->add_network("images");
    SQLite::Database(dirs->add_network("no-images"), SQLite::OPEN_READWRITE).exec("DELETE FROM fleet_images");
    // A save of this network fails inside the database with a text of its own.
    SQLite::Database(dirs->add_network("locked"), SQLite::OPEN_READWRITE)
        .exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON fleet_images BEGIN SELECT RAISE(ABORT, 'images are locked'); END");
    start();
  }

  // The messages of the network's stored notifications, oldest first.
  static std::vector<std::pair<std::string, int>> notifications(const std::string& name) {
    std::vector<std::pair<std::string, int>> out;
    for (const Json& n : ServiceSuite::notifications(name)) {
      out.emplace_back(n["message"].get<std::string>(), n["classification"].get<int>());
    }
    return out;
  }
};

TEST_F(FleetImageOverRest, EveryReplyAndItsNotification) {
  struct Case {
    std::string method, network;
    Json body;
    int status;
    Json reply;            // the whole reply, keys in order
    std::string recorded;  // the notification recorded, "" for none
  };
  // A failed save's text is the store's error text, which goes on to name the database file.
  auto opening = [](const Json& reply) {
    Json out = reply;
    if (reply.contains("message") && reply["classification"] == 1) {
      std::string text = reply["message"].get<std::string>();
      out["message"] = text.substr(0, text.find(" (/"));
    }
    return out;
  };
  const Json record = {{"id", 1}, {"path", "/usr/lib/device-images/"}};
  const std::vector<Case> cases = {
      {"GET", "no-images", nullptr, 404, envelope("Fleet Images not found.", 1), "Fleet Images not found."},
      {"GET",
       "images",
       nullptr,
       200,
       {{"fleet_images", Json::array({record})}, {"message", "Found fleet images."}, {"classification", 4}},
       ""},
      // Without a record the body is never read, not even one that lacks "path".
      {"PATCH", "no-images", Json::object(), 404, envelope("No fleet images exist.", 1), "No fleet images exist."},
      {"PATCH", "no-images", {{"path", "/x/"}}, 404, envelope("No fleet images exist.", 1), "No fleet images exist."},
      {"PATCH", "images", Json::object(), 400, envelope("The fleet images path.", 1), ""},
      {"PATCH", "images", {{"other", "/x/"}}, 400, envelope("The fleet images path.", 1), ""},
      {"PATCH",
       "locked",
       {{"path", "/y/"}},
       500,
       envelope("An error occurred while updating the fleet image: images are locked", 1),
       "An error occurred while updating the fleet image: images are locked"},
      {"PATCH",
       "images",
       {{"path", "/opt/images/"}},
       200,
       {{"fleet_images", Json::array({{{"id", 1}, {"path", "/opt/images/"}}})},
        {"message", "Updated fleet images to '/opt/images/'."},
        {"classification", 3}},
       "Updated fleet images to '/opt/images/'."},
      {"GET", "nowhere", nullptr, 404, envelope("No TRELNet named nowhere is stored.", 1), ""},
      {"PATCH", "nowhere", {{"path", "/x/"}}, 404, envelope("No TRELNet named nowhere is stored.", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.network + " " + c.body.dump());
    const auto before = notifications(c.network);
    HttpReply reply = request(c.method, "/trelnets/" + c.network + "/fleet_image", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(opening(reply.json).dump(), c.reply.dump());
    auto after = notifications(c.network);
    if (c.recorded.empty()) {
      EXPECT_EQ(after, before);
    } else {
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after.back().first, reply.json["message"]);
      EXPECT_EQ(after.back().first.rfind(c.recorded, 0), 0u);
      EXPECT_EQ(after.back().second, c.reply["classification"]);
    }
  }
}

TEST_F(FleetImageOverRest, AChangedPathOutlivesARestart) {
  ASSERT_EQ(request("PATCH", "/trelnets/images/fleet_image", {{"path", "/srv/kept/"}}).status, 200);
  restart();
  EXPECT_EQ(request("GET", "/trelnets/images/fleet_image").json["fleet_images"][0]["path"], "/srv/kept/");
  // A failed save leaves the stored path as it was.
  ASSERT_EQ(request("PATCH", "/trelnets/locked/fleet_image", {{"path", "/z/"}}).status, 500);
  EXPECT_EQ(request("GET", "/trelnets/locked/fleet_image").json["fleet_images"][0]["path"], "/usr/lib/device-images/");
}

// Many clients set the path at once: every change is answered 200 and recorded, and the stored
// path is one that a client set.
TEST_F(FleetImageOverRest, ConcurrentChangesAreEachStoredAndRecorded) {
  constexpr int kClients = 16;
  const std::size_t before = notifications("images").size();
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      statuses[c] =
          request("PATCH", "/trelnets/images/fleet_image", {{"path", "/p/" + std::to_string(c) + "/"}}).status;
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(statuses[c], 200) << c;
  const auto after = notifications("images");
  EXPECT_EQ(after.size(), before + kClients);
  const std::string stored = request("GET", "/trelnets/images/fleet_image").json["fleet_images"][0]["path"];
  bool recorded = false;
  for (std::size_t i = before; i < after.size(); ++i)
    recorded |= after[i].first == "Updated fleet images to '" + stored + "'.";
  EXPECT_TRUE(recorded) << stored;
}

TEST_F(FleetImageOverRest, TheApiDescriptionOfBothOperations) {
  Json doc = request("GET", "/swagger.json").json;
  const Json& item = doc["paths"]["/trelnets/{trel_name}/fleet_image"];
  const Json name_param = {{"in", "path"},
                           {"name", "trel_name"},
                           {"description", "The name of the database to use."},
                           {"required", true},
                           {"type", "string"}};
  const Json body_param = {{"in", "body"},
                           {"name", "fleet_image_patch_body"},
                           {"description", "The PATCH body - must include at least one field."},
                           {"required", true},
                           {"schema",
                            {{"example", {{"path", "/usr/lib/device-images/"}}},
                             {"type", "object"},
                             {"properties", {{"path", {{"type", "string"}}}}}}}};
  EXPECT_EQ(item["get"]["tags"], Json::array({"Fleet Images"}));
  EXPECT_EQ(item["get"]["parameters"], Json::array({name_param}));
  EXPECT_EQ(item["get"]["summary"], "The GET method for fleet images.");
  EXPECT_EQ(item["patch"]["parameters"], Json::array({name_param, body_param}));
  EXPECT_EQ(item["patch"]["summary"], "The PATCH method for fleet images.");
  std::vector<std::string> codes;
  for (const auto& [code, _] : item["patch"]["responses"].items()) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "404", "500"}));
  EXPECT_EQ(item["patch"]["responses"]["200"]["schema"]["properties"].dump(),
            R"({"fleet_images":{"type":"string"},"message":{"type":"string"},"classification":{"type":"integer"}})");
}

}  // namespace
}  // namespace trel::test
