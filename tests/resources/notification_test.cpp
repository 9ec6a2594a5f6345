// The notification and baseline setting resources over HTTP against the real server binary: every
// reply of one notification, the list and the unread count (texts, statuses, key order), the
// history limit, the API description, and the list and count read while other clients' requests
// record notifications in the same history. Notifications are recorded the way the service
// records them: by requests of a resource that reports its outcomes (the fleet image of a network
// without a fleet image record answers 404 and records an unread ERROR; a path change records a
// read INFORMATION).
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resources/resource_fixture.h"

namespace trel::test {
namespace {

class NotificationsOverRest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    for (const char* name : {"unread", "mixed", "limit", "busy", "single"}) {
      SQLite::Database(dirs->add_network(name), SQLite::OPEN_READWRITE).exec("DELETE FROM fleet_images");
    }
    dirs->add_network("lab");
    dirs->add_network("echo");
    // Every change of the fleet image is refused by the file itself, as a locked or failing
    // storage would refuse it.
    SQLite::Database(dirs->add_network("guarded"), SQLite::OPEN_READWRITE)
        .exec(
            "CREATE TRIGGER refuse_fleet_image BEFORE UPDATE ON fleet_images BEGIN SELECT RAISE(ABORT, 'locked'); END");
    // A data race in the service ends it at once, so that the requests after it fail.
    start({{"TSAN_OPTIONS", tsan_options()}});
  }
  // Records one unread ERROR notification for a network without a fleet image record.
  static void record_unread(const std::string& name) {
    ASSERT_EQ(request("GET", "/trelnets/" + name + "/fleet_image").status, 404);
  }
  // Records one read INFORMATION notification for a network with a fleet image record.
  static void record_read(const std::string& name, const std::string& path) {
    ASSERT_EQ(request("PATCH", "/trelnets/" + name + "/fleet_image", {{"path", path}}).status, 200);
  }
  static Json list(const std::string& name) { return request("GET", "/trelnets/" + name + "/notifications").json; }
  static Json count(const std::string& name) {
    return request("GET", "/trelnets/" + name + "/notifications_count").json["count"];
  }
};

// The record of the history with these fields (the timestamp is taken from the reply).
Json record(int identifier, int classification, bool read, const std::string& message, const Json& like) {
  return {{"identifier", identifier},
          {"timestamp", like["timestamp"]},
          {"classification", classification},
          {"read", read},
          {"message", message}};
}

TEST_F(NotificationsOverRest, OneNotificationByItsIdentifier) {
  for (int i = 0; i < 8; ++i) record_unread("single");
  const Json seven = list("single")["notifications"][7];
  EXPECT_EQ(seven["identifier"], 7);
  struct Case {
    std::string network, identifier;
    int status;
    Json reply;
  };
  auto found = [&](const std::string& identifier) {
    return Json{{"notification", seven},
                {"message", "Retrieved Notification " + identifier + " for TRELNet single."},
                {"classification", 4}};
  };
  auto missing = [](const std::string& identifier, const std::string& network) {
    return envelope("No Notification with ID " + identifier + " could be found for TRELNet " + network, 1);
  };
  const std::vector<Case> cases = {
      {"single", "7", 200, found("7")},
      {"single", "007", 200, found("007")},
      {"single", "+7", 200, found("+7")},
      {"single", "%207%20", 200, found(" 7 ")},
      {"single", "8", 404, missing("8", "single")},
      {"single", "-1", 404, missing("-1", "single")},
      {"single",
       "-0",
       200,
       {{"notification", list("single")["notifications"][0]},
        {"message", "Retrieved Notification -0 for TRELNet single."},
        {"classification", 4}}},
      // Texts that are no identifier and numbers beyond 64 bits name no record.
      {"single", "abc", 404, missing("abc", "single")},
      {"single", "7.0", 404, missing("7.0", "single")},
      {"single", "0x7", 404, missing("0x7", "single")},
      {"single", "99999999999999999999", 404, missing("99999999999999999999", "single")},
      {"single", "-9223372036854775809", 404, missing("-9223372036854775809", "single")},
      {"no-history", "0", 404, missing("0", "no-history")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.identifier);
    HttpReply reply = request("GET", "/trelnets/" + c.network + "/notifications/" + c.identifier);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json.dump(), c.reply.dump());
  }
  // Reading records nothing.
  EXPECT_EQ(list("single")["notifications"].size(), 8u);
}

TEST_F(NotificationsOverRest, MarkingOneNotification) {
  record_unread("mixed");  // 0: ERROR, unread
  SQLite::Database(dirs->network_file("mixed"), SQLite::OPEN_READWRITE)
      .exec("INSERT INTO fleet_images VALUES (1, '/a/')");
  record_read("mixed", "/b/");  // 1: INFORMATION, read
  const Json stored = list("mixed")["notifications"];
  ASSERT_EQ(stored.size(), 2u);
  const Json error = stored[0], info = stored[1];
  struct Case {
    std::string identifier;
    std::string body;  // raw JSON
    int status;
    Json reply;
    int count_after;
  };
  auto toggled = [](const std::string& identifier, Json record) {
    return Json{{"notification", record},
                {"message", "Toggled read status of Notification with ID " + identifier},
                {"classification", 3}};
  };
  auto with_read = [](Json record, bool read) {
    record["read"] = read;
    return record;
  };
  const Json missing_read = envelope("read: Missing required parameter in the JSON body or the query string", 1);
  const std::vector<Case> cases = {
      {"0", R"({"read": true})", 200, toggled("0", with_read(error, true)), 0},
      {"0", R"({"read": true})", 200, toggled("0", with_read(error, true)), 0},   // no change: same reply
      {"1", R"({"read": false})", 200, toggled("1", with_read(info, false)), 1},  // INFORMATION made unread
      {"1", R"({"read": false})", 200, toggled("1", with_read(info, false)), 1},
      {"01", R"({"read": "false"})", 200, toggled("01", with_read(info, true)), 0},  // a text is true
      {"0", R"({"read": 0})", 200, toggled("0", with_read(error, false)), 1},
      {"0", R"({"read": []})", 200, toggled("0", with_read(error, false)), 1},
      {"0", R"({"read": null})", 200, toggled("0", with_read(error, false)), 1},  // null is false
      {"0", R"({})", 400, missing_read, 1},
      {"abc", R"({})", 400, missing_read, 1},  // the parser comes first
      {"abc", R"({"read": true})", 404, envelope("No Notification with ID abc could be found for TRELNet mixed", 1), 1},
      {"2", R"({"read": true})", 404, envelope("No Notification with ID 2 could be found for TRELNet mixed", 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier + " " + c.body);
    HttpReply reply = request_raw("PATCH", "/trelnets/mixed/notifications/" + c.identifier, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json.dump(), c.reply.dump());
    EXPECT_EQ(count("mixed"), c.count_after);
  }
  EXPECT_EQ(request("PATCH", "/trelnets/no-history/notifications/0", {{"read", true}}).json,
            envelope("No Notification with ID 0 could be found for TRELNet no-history", 1));
  // Marking records nothing.
  EXPECT_EQ(list("mixed")["notifications"].size(), 2u);
}

TEST_F(NotificationsOverRest, TheListAndTheCount) {
  const std::string L = "/trelnets/unread/notifications";
  auto listed = [](const Json& records, const std::string& network) {
    return Json{{"notifications", records},
                {"message", "Retrieved Notifications for TRELNet " + network + "."},
                {"classification", 4}};
  };
  auto marked = [](const Json& records, const std::string& network) {
    return Json{{"notifications", records},
                {"message", "Marked all Notifications for TRELNet " + network + " as read."},
                {"classification", 3}};
  };
  auto counted = [](int n, const std::string& network) {
    return Json{{"count", n},
                {"message", "Retrieved number of unread notifications for TRELNet " + network},
                {"classification", 4}};
  };
  // A network without history: empty list, 0, and marking all answers the number 0.
  EXPECT_EQ(request("GET", "/trelnets/lab/notifications").json.dump(), listed(Json::array(), "lab").dump());
  EXPECT_EQ(request("GET", "/trelnets/lab/notifications_count").json.dump(), counted(0, "lab").dump());
  HttpReply mark_empty = request("PATCH", "/trelnets/lab/notifications", {{"read", true}});
  EXPECT_EQ(mark_empty.status, 200);
  EXPECT_EQ(mark_empty.json.dump(), marked(0, "lab").dump());
  EXPECT_EQ(list("lab"), listed(Json::array(), "lab"));
  // The list's bodies are written from the history's kept text, in the service's JSON form.
  EXPECT_EQ(
      request("GET", "/trelnets/lab/notifications").body,
      "{\"notifications\": [], \"message\": \"Retrieved Notifications for TRELNet lab.\", \"classification\": 4}\n");
  EXPECT_EQ(mark_empty.body,
            "{\"notifications\": 0, \"message\": \"Marked all Notifications for TRELNet lab as read.\", "
            "\"classification\": 3}\n");

  for (int i = 0; i < 3; ++i) record_unread("unread");
  record_read("lab", "/one/");
  HttpReply first = request("GET", L);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.json["notifications"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first.json["notifications"][i].dump(),
              record(i, 1, false, "Fleet Images not found.", first.json["notifications"][i]).dump());
  }
  EXPECT_EQ(first.json, list("unread"));  // reading records nothing
  EXPECT_TRUE(first.body.starts_with("{\"notifications\": [{\"identifier\": 0, \"timestamp\": \"")) << first.body;
  EXPECT_NE(first.body.find("\"read\": false, \"message\": \"Fleet Images not found.\"}, {\"identifier\": 1, "),
            std::string::npos)
      << first.body;
  EXPECT_TRUE(
      first.body.ends_with("}], \"message\": \"Retrieved Notifications for TRELNet unread.\", "
                           "\"classification\": 4}\n"))
      << first.body;
  EXPECT_EQ(request("GET", "/trelnets/unread/notifications_count").json.dump(), counted(3, "unread").dump());
  EXPECT_EQ(count("lab"), 0);  // INFORMATION is stored read

  struct Case {
    std::string body;
    int status;
    bool read;  // every record's flag after the request
    int count_after;
  };
  const std::vector<Case> cases = {
      {R"({"read": true})", 200, true, 0},
      {R"({"read": false})", 200, false, 3},
      {R"({"read": "no"})", 200, true, 0},
      {R"({"read": {}})", 200, false, 3},
      {R"({})", 400, false, 3},
      {R"({"other": true})", 400, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = request_raw("PATCH", L, c.body);
    EXPECT_EQ(reply.status, c.status);
    Json expected = first.json["notifications"];
    for (auto& r : expected) r["read"] = c.read;
    if (c.status == 200) {
      EXPECT_EQ(reply.json.dump(), marked(expected, "unread").dump());
    }
    EXPECT_EQ(list("unread")["notifications"], expected);
    EXPECT_EQ(count("unread"), c.count_after);
  }
  // The read INFORMATION record counts when it is marked unread with the rest.
  request("PATCH", "/trelnets/lab/notifications", {{"read", false}});
  EXPECT_EQ(count("lab"), 1);
}

TEST_F(NotificationsOverRest, TheHistoryKeepsTheNewestThousand) {
  for (int i = 0; i < 1003; ++i) record_unread("limit");
  Json records = list("limit")["notifications"];
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front()["identifier"], 3);
  EXPECT_EQ(records.back()["identifier"], 1002);
  EXPECT_EQ(count("limit"), 1000);
  EXPECT_EQ(request("GET", "/trelnets/limit/notifications/2").status, 404);
  EXPECT_EQ(request("GET", "/trelnets/limit/notifications/3").status, 200);
}

// Many clients record notifications of one network while others read its list and count and
// mark all of it: every reply is 200 and a consistent snapshot.
TEST_F(NotificationsOverRest, ListAndCountStayConsistentUnderConcurrentRecording) {
  constexpr int kRecorders = 4, kPerRecorder = 150, kTotal = kRecorders * kPerRecorder;
  std::atomic<int> recorders_left{kRecorders};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 10) ADD_FAILURE() << what;
  };
  // A list is consecutive identifiers from 0, each record ERROR with one message.
  auto check_list = [&](const Json& records, std::size_t at_least) {
    if (!records.is_array() || records.size() < at_least || records.size() > kTotal) {
      return fail("list of " + records.dump().substr(0, 80)), false;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i]["identifier"] != static_cast<int>(i) || records[i]["classification"] != 1 ||
          records[i]["message"] != "Fleet Images not found.") {
        return fail("record " + records[i].dump()), false;
      }
    }
    return true;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kRecorders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerRecorder; ++i) {
        if (request("GET", "/trelnets/busy/fleet_image").status != 404) fail("recording failed");
      }
      recorders_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {  // the list only grows, and only by whole records
      std::size_t seen = 0;
      while (recorders_left.load() > 0) {
        HttpReply reply = request("GET", "/trelnets/busy/notifications");
        if (reply.status != 200) return fail("list status " + std::to_string(reply.status));
        if (check_list(reply.json["notifications"], seen)) seen = reply.json["notifications"].size();
      }
    });
  }
  threads.emplace_back([&] {  // the count stays within what was recorded
    while (recorders_left.load() > 0) {
      HttpReply reply = request("GET", "/trelnets/busy/notifications_count");
      if (reply.status != 200 || !reply.json["count"].is_number_integer() || reply.json["count"] < 0 ||
          reply.json["count"] > kTotal) {
        return fail("count reply " + reply.body);
      }
    }
  });
  threads.emplace_back([&] {  // marking all answers a snapshot in which every record is read
    while (recorders_left.load() > 0) {
      HttpReply reply = request("PATCH", "/trelnets/busy/notifications", {{"read", true}});
      if (reply.status != 200) return fail("mark status " + std::to_string(reply.status));
      if (!reply.json["notifications"].is_array()) continue;  // 0 before the first record
      check_list(reply.json["notifications"], 0);
      for (const Json& r : reply.json["notifications"]) {
        if (r["read"] != true) return fail("unread record in a mark-all reply " + r.dump());
      }
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  // Once quiet, the list holds every record and the count agrees with the list.
  Json records = list("busy")["notifications"];
  ASSERT_TRUE(check_list(records, kTotal));
  int unread = 0;
  for (const Json& r : records) unread += r["read"] == false;
  EXPECT_EQ(count("busy"), unread);
  request("PATCH", "/trelnets/busy/notifications", {{"read", false}});
  EXPECT_EQ(count("busy"), kTotal);
}

// True when `text` is well-formed UTF-8 (no sequence cut short).
bool utf8_whole(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST_F(NotificationsOverRest, RefusalsThatEchoAHugeValueAreBoundedInTheReplyAndTheHistory) {
  // 4 MiB of a two-byte character: the value's cut at 4093 bytes falls inside a character.
  std::string huge;
  for (int i = 0; i < (2 << 20); ++i) huge += "\xC3\xA9";
  // A pair is read as a literal of at most 1 MiB (a longer one is no pair at all): 64 KiB there.
  std::string wide;
  for (int i = 0; i < (32 << 10); ++i) wide += "\xC3\xA9";
  std::string head;  // the value as echoed: the longest whole head within 4093 bytes, then "..."
  for (int i = 0; i < 2046; ++i) head += "\xC3\xA9";
  head += "...";
  const std::string roles = "/trelnets/echo/roles";
  ASSERT_EQ(request("POST", roles, {{"name", huge}, {"network_period", 1}}).status, 201);
  struct Case {
    const char* what;
    std::string method, path;
    Json body;
    int status;
    std::string message;   // the reply's message
    bool recorded = true;  // whether the outcome is recorded as a notification
  };
  const std::vector<Case> cases = {
      {"a usual run mode refusal stays as it is",
       "PATCH",
       "/trelnets/echo/run_mode",
       {{"run_mode", "warp"}},
       409,
       "Operational mode warp is unrecognized."},
      {"an unknown run mode",
       "PATCH",
       "/trelnets/echo/run_mode",
       {{"run_mode", huge}},
       409,
       "Operational mode " + head + " is unrecognized."},
      {"a role name taken",
       "POST",
       roles,
       {{"name", huge}, {"network_period", 1}},
       409,
       "A role with name \"" + head + "\" already exists."},
      {"an invalid pair",
       "POST",
       "/trelnets/echo/device_pairs",
       {{"pairs", Json::array({{{"serial_number_1", wide}, {"serial_number_2", "01:01:0103"}, {"type", "twr"}}})}},
       400,
       "Pair " + head + " - 01:01:0103, twr is invalid"},
      {"a fleet image path",
       "PATCH",
       "/trelnets/echo/fleet_image",
       {{"path", huge}},
       200,
       "Updated fleet images to '" + head + "'."},
      // Refusals of the request parsers, answered without a notification.
      {"a role's led_brightness that is no choice",
       "POST",
       roles,
       {{"name", "bright"}, {"network_period", 1}, {"led_brightness", huge}},
       400,
       "led_brightness: '" + head + " is not a valid choice",
       false},
      {"a BXP stream's destination_port that is no integer",
       "POST",
       "/trelnets/echo/bxp_streams",
       {{"destination_ip", "239.0.0.1"}, {"destination_port", huge}},
       400,
       "destination_port: an integer is required, not '" + head,
       false},
  };
  for (const Case& c : cases) {
    const std::size_t before = list("echo")["notifications"].size();
    const HttpReply reply = request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.json["message"], c.message) << c.what;
    const Json notes = list("echo")["notifications"];
    if (!c.recorded) {
      EXPECT_EQ(notes.size(), before) << c.what;
      continue;
    }
    ASSERT_FALSE(notes.empty()) << c.what;
    const std::string stored = notes.back()["message"].get<std::string>();
    if (c.message.size() <= 4096) {
      EXPECT_EQ(stored, c.message) << c.what;
      continue;
    }
    EXPECT_LE(stored.size(), 4096u) << c.what;
    EXPECT_GE(stored.size(), 4090u) << c.what;
    EXPECT_TRUE(stored.ends_with("...")) << c.what;
    EXPECT_TRUE(utf8_whole(stored)) << c.what;
    EXPECT_TRUE(c.message.starts_with(stored.substr(0, stored.size() - 3))) << c.what;
  }
  // The stored value itself is data, not a message: the fleet image keeps the whole path.
  EXPECT_EQ(request("GET", "/trelnets/echo/fleet_image").json["fleet_images"][0]["path"], huge);
}

TEST_F(NotificationsOverRest, AStorageErrorReachesTheReplyAndTheHistoryWithoutTheFilePath) {
  const HttpReply reply = request("PATCH", "/trelnets/guarded/fleet_image", {{"path", "/images/a"}});
  const std::string expected = "An error occurred while updating the fleet image: locked";
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json, envelope(expected, 1));
  const Json notes = list("guarded")["notifications"];
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["message"], expected);
  const std::string folder = std::filesystem::path(dirs->network_file("guarded")).parent_path().string();
  for (const std::string& text : {reply.json.dump(), notes.dump()}) {
    EXPECT_EQ(text.find(folder), std::string::npos) << text;
    EXPECT_EQ(text.find(".trel"), std::string::npos) << text;
  }
}

TEST_F(NotificationsOverRest, BaselineSettings) {
  const Json all = {{{"key", "run_mode"}, {"value", "mt"}},
                    {{"key", "channel"}, {"value", "5"}},
                    {{"key", "prf"}, {"value", "64"}},
                    {{"key", "preamble_code"}, {"value", "11"}},
                    {{"key", "preamble_length"}, {"value", "64"}},
                    {{"key", "bit_rate"}, {"value", "6.8Mbps"}}};
  const Json not_found = envelope("Setting not found", 1);
  struct Case {
    std::string path;
    int status;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"/baseline-settings",
       200,
       {{"baseline_settings", all}, {"message", "Found baseline settings"}, {"classification", 4}}},
      {"/baseline-settings/channel",
       200,
       {{"baseline_setting", {{"key", "channel"}, {"value", "5"}}},
        {"message", "Found baseline setting channel"},
        {"classification", 4}}},
      {"/baseline-settings/CHANNEL", 404, not_found},  // keys match exactly
      {"/baseline-settings/nothing", 404, not_found},
      {"/baseline-settings/channel%27%20OR%20%271%27%3D%271", 404, not_found},  // a key is only ever a value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = request("GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json.dump(), c.reply.dump());
  }
  // The routes stand only at the root, and reading them records nothing for any network.
  HttpReply nested = request("GET", "/trelnets/quiet/baseline-settings");
  EXPECT_EQ(nested.status, 404);
  EXPECT_EQ(nested.body.find("baseline_setting"), std::string::npos);
  EXPECT_EQ(list("quiet")["notifications"], Json::array());

  // An empty collection is a normal reply; a template that cannot be read is a server error.
  SQLite::Database(dirs->template_path(), SQLite::OPEN_READWRITE).exec("DELETE FROM baseline_settings");
  EXPECT_EQ(request("GET", "/baseline-settings").json.dump(),
            (Json{{"baseline_settings", Json::array()}, {"message", "Found baseline settings"}, {"classification", 4}})
                .dump());
  EXPECT_EQ(request("GET", "/baseline-settings/channel").json, not_found);
  std::filesystem::rename(dirs->template_path(), dirs->template_path() + ".away");
  EXPECT_EQ(request("GET", "/baseline-settings").status, 500);
  EXPECT_EQ(request("GET", "/baseline-settings/channel").status, 500);
  std::filesystem::rename(dirs->template_path() + ".away", dirs->template_path());
}

TEST_F(NotificationsOverRest, TheApiDescription) {
  const Json doc = request("GET", "/swagger.json").json;
  const Json& paths = doc["paths"];
  const Json name = {{"in", "path"},
                     {"name", "trel_name"},
                     {"description", "The name of the TREL Configuration to use."},
                     {"required", true},
                     {"type", "string"}};
  const Json identifier = {{"in", "path"},
                           {"name", "identifier"},
                           {"description", "The identifier of the notification"},
                           {"required", true},
                           {"type", "integer"}};
  const Json body = {
      {"in", "body"},
      {"name", "notification_patch_body"},
      {"description", "The PATCH body - Used to alter a Notification's read state"},
      {"required", true},
      {"schema",
       {{"example", {{"read", true}}}, {"type", "object"}, {"properties", {{"read", {{"type", "boolean"}}}}}}}};
  const Json key = {{"in", "path"},
                    {"name", "key"},
                    {"description", "The key of the setting to use."},
                    {"required", true},
                    {"type", "string"}};
  struct Case {
    std::string path, verb;
    Json parameters;
    std::string summary, tag, ok;
  };
  const std::vector<Case> cases = {
      {"/trelnets/{trel_name}/notifications/{identifier}",
       "get",
       {name, identifier},
       "The GET method for a single notification.",
       "Notifications",
       "Notification"},
      {"/trelnets/{trel_name}/notifications/{identifier}",
       "patch",
       {name, identifier, body},
       "The PATCH method for marking a single notification as read or unread.",
       "Notifications",
       "Notification Toggle Read Status"},
      {"/trelnets/{trel_name}/notifications",
       "get",
       {name},
       "The GET method for a list of all notifications.",
       "Notifications",
       "Notifications List"},
      {"/trelnets/{trel_name}/notifications",
       "patch",
       {name, body},
       "The PATCH method for marking all notifications as read or unread.",
       "Notifications",
       "Notifications Mark all as Read"},
      {"/trelnets/{trel_name}/notifications_count",
       "get",
       {name},
       "The GET method for a count of all unread notifications.",
       "Notifications",
       "Unread notification count"},
      {"/baseline-settings/{key}",
       "get",
       {key},
       "The GET method for a single system setting default value.",
       "System Settings Defaults",
       "Setting"},
      {"/baseline-settings", "get", nullptr, "The GET method for a list of the default values for all system settings.",
       "System Settings Defaults", "Setting List"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.verb);
    const Json& op = paths[c.path][c.verb];
    EXPECT_EQ(op["tags"], Json::array({c.tag}));
    EXPECT_EQ(op.contains("parameters") ? op["parameters"] : Json(), c.parameters);
    EXPECT_EQ(op["summary"], c.summary);
    EXPECT_EQ(op["responses"]["200"]["description"], c.ok);
  }
  EXPECT_EQ(
      paths["/trelnets/{trel_name}/notifications_count"]["get"]["responses"]["200"]["schema"]["properties"].dump(),
      R"({"count":{"type":"integer"},"message":{"type":"string"},"classification":{"type":"integer"}})");
  EXPECT_EQ(paths["/baseline-settings"]["get"]["responses"].size(), 1u);
}

}  // namespace
}  // namespace trel::test
