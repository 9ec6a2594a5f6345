// The application over HTTP against the real server binary: the four headers on every reply, the
// route table's matching, the pages and the catch-all, the page folders' containment, and the API
// description document.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "support/network_db.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Written to secret.txt and searched for in the replies of NoPathLeadsOutOfThePageFolders, so no
// page file of the fixture may hold this text.
constexpr std::string_view kSecret = "top secret outside the page folders";
// Given to the service as MAX_REQUEST_BODY_BYTES, so the tests know the edge: the limit is 65,536
// bytes, and a body of 65,537 must get 413.
constexpr size_t kMaxBody = 64 * 1024;

// Page folders with a few files, a secret beside them, and links that lead out of them.
class AppService : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one service and one set of folders, so a test that
  // stored a network or changed a page could affect the later ones. The pages are in place before
  // the service starts.
  static void SetUpTestSuite() {
    networks = new NetworkDirs();
    dir = new ScratchDir();
    dir->write("front/index.html", "<html>index</html>");
    dir->write("front/app.js", "console.log(1);");
    dir->write("front/css/site.css", "body {}");
    dir->write("swagger/swagger-ui.html", "<html>api page</html>");
    dir->write("swagger/dist/swagger-ui.css", ".swagger {}");
    dir->write("secret.txt", std::string(kSecret));
    // The path text alone does not give this one away: the name lies plainly inside front/, and it
    // takes resolving the link to see that the target is outside.
    fs::create_symlink(dir->path() + "/secret.txt", dir->path() + "/front/leak.txt");
    // A folder link to the root of the scratch directory: /api/up/secret.txt then has no dots in
    // it and still names the secret.
    fs::create_symlink(dir->path(), dir->path() + "/swagger/up");
    service = new ServiceProcess({{"FRONT_END_PATH", dir->path() + "/front"},
                                  {"SWAGGER_PATH", dir->path() + "/swagger"},
                                  {"MAX_REQUEST_BODY_BYTES", std::to_string(kMaxBody)}});
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, so the folders outlive the service that was given
    // their paths.
    delete service;
    delete dir;
    delete networks;
  }

  // Sends whatever method it is given, GET or not. A new client per call keeps one case's
  // connection from affecting the next. The result converts to false when no reply came, and it
  // must not be dereferenced then.
  static httplib::Result get(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client(service->host(), service->port());
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    if (!body.empty()) request.set_header("Content-Type", "application/json");
    return client.send(request);
  }

  // curl with the path sent exactly as written.
  static process::Result curl_as_is(const std::string& path) {
    // Without --path-as-is curl would fold "/../" away before sending. The -i puts the status line
    // and headers in front of the body, which lets a test match the status at the very start of
    // the output.
    return process::run({"curl", "-s", "-i", "--path-as-is",
                         "http://127.0.0.1:" + std::to_string(service->port()) + path});
  }

  static inline NetworkDirs* networks = nullptr;
  static inline ScratchDir* dir = nullptr;
  static inline ServiceProcess* service = nullptr;
};

void expect_four_headers(const httplib::Response& response, const std::string& what) {
  for (auto [name, value] : {std::pair{"Cache-Control", "no-cache, no-store, must-revalidate, public, max-age=0"},
                             {"Pragma", "no-cache"},
                             {"Expires", "0"},
                             {"Access-Control-Allow-Origin", "*"}}) {
    // The count matters because get_header_value returns a single value: a header sent twice with
    // the right first value would pass the comparison below.
    EXPECT_EQ(response.get_header_value_count(name), 1u) << name << " on " << what;
    EXPECT_EQ(response.get_header_value(name), value) << name << " on " << what;
  }
}

TEST_F(AppService, EveryReplyCarriesExactlyTheFourHeaders) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  // The rows reach their replies by different ways: pages, a static file, the API document,
  // refused methods, a resource that answers 501, and a path of 10,001 characters that gets 414.
  const std::vector<Case> cases = {
      {"GET", "/", "", 200},
      {"GET", "/api", "", 200},
      {"GET", "/api/dist/swagger-ui.css", "", 200},
      {"GET", "/api/missing.js", "", 404},
      {"GET", "/swagger.json", "", 200},
      {"GET", "/no/such/page", "", 404},
      {"DELETE", "/", "", 405},
      {"OPTIONS", "/trelnets", "", 200},
      {"HEAD", "/", "", 200},
      {"GET", "/packages", "", 501},
      {"GET", "/" + std::string(10000, 'a'), "", 414},
  };
  // The substr cuts the label of the very long path to 30 characters; shorter paths come out
  // whole.
  for (const auto& c : cases) {
    auto result = get(c.method, c.path, c.body);
    ASSERT_TRUE(result) << c.method << " " << c.path.substr(0, 30);
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path.substr(0, 30);
    expect_four_headers(*result, c.method + " " + c.path.substr(0, 30));
  }
  // A request line that the HTTP parser refuses gets its 400 with the headers too.
  auto raw = process::run({"bash", "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(service->port()) +
                               "; printf 'NONSENSE\\r\\n\\r\\n' >&3; timeout 1 cat <&3"});
  // The exit code is left unchecked: if the connection stays open, timeout ends cat after a second
  // with code 124, although the reply has been read.
  EXPECT_NE(raw.out.find("HTTP/1.1 400"), std::string::npos) << raw.out;
  // Searching the raw text shows that each line is present, not that it stands there once, as
  // expect_four_headers checks.
  for (const auto& line : {"Cache-Control: no-cache, no-store, must-revalidate, public, max-age=0", "Pragma: no-cache",
                           "Expires: 0", "Access-Control-Allow-Origin: *"}) {
    EXPECT_NE(raw.out.find(line), std::string::npos) << line;
  }
}

// A client's odd request is a client error with a JSON body and the four headers, and the service
// keeps serving after it.
TEST_F(AppService, OddRequestsAreClientErrors) {
  struct Case {
    std::string title, method, path, body;
    int status;
    std::string message;
  };
  // 30,000 brackets opened and closed make a body of 60,010 bytes. That stays below kMaxBody, so
  // the reply is the 400 for depth; a body over 65,536 bytes would test the 413 instead.
  const std::string deep = R"({"name": )" + std::string(30000, '[') + std::string(30000, ']') + "}";
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, and that row shares its message with the
  // cut-off JSON. The row of spaces is one byte over the limit; its 413 shows that size is judged
  // before the content, which is no JSON either.
  const std::vector<Case> cases = {
      {"nested too deeply", "POST", "/trelnets", deep, 400, "The request body is nested too deeply."},
      {"not JSON", "POST", "/trelnets", R"({"name": )", 400, "The request body is not valid JSON."},
      {"not UTF-8", "POST", "/trelnets", "{\"name\": \"\xff\xfe\"}", 400, "The request body is not valid JSON."},
      {"longer than the server reads", "POST", "/trelnets", std::string(kMaxBody + 1, ' '), 413,
       "The data value transmitted exceeds the capacity limit."},
      {"a verb that no rule has", "TRACE", "/trelnets", "", 405, "The method is not allowed for the requested URL."},
  };
  for (const auto& c : cases) {
    auto result = get(c.method, c.path, c.body);
    ASSERT_TRUE(result) << c.title;
    EXPECT_EQ(result->status, c.status) << c.title;
    // A body that is not JSON makes parse throw, which fails the test as well.
    EXPECT_EQ(Json::parse(result->body)["message"], c.message) << c.title;
    expect_four_headers(*result, c.title);
  }
  auto after = get("GET", "/trelnets");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A burst of new connections (a browser opening several, keep-alive connections renewed) must not
// overflow the listen queue, where a lost SYN waits a second for its retry.
TEST_F(AppService, TheListenQueueTakesABurstOfConnections) {
  // The -H drops the heading, so the first line of output is the socket itself. For a listening
  // socket ss prints the connections waiting to be accepted and then the queue's limit: "LISTEN 0
  // 128" reads as queued 0, backlog 128.
  auto listening = process::run({"ss", "-ltnH", "sport", "=", ":" + std::to_string(service->port())});
  ASSERT_EQ(listening.exit_code, 0) << listening.err;
  std::istringstream line(listening.out);
  std::string state;
  // With empty output the first extraction fails and the later ones leave these at -1, so the
  // checks below fail instead of reading stale numbers.
  long queued = -1, backlog = -1;
  line >> state >> queued >> backlog;
  EXPECT_EQ(state, "LISTEN") << listening.out;
  // The kernel caps the requested backlog at net.core.somaxconn, so the result depends on the
  // host's setting too.
  EXPECT_GE(backlog, 128) << listening.out;
}

TEST_F(AppService, TheRouteTableSendsEachPathToItsResource) {
  // The outside resources answer 501 and name their class, which shows which row was reached; the
  // network resources answer for themselves.
  const std::string D = "/trelnets/net-1/devices";
  // Repeats the service's wording in full, so a change of that sentence has to be made here too.
  auto not_provided = [](const std::string& resource) {
    return "This service does not provide the " + resource + " resource.";
  };
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // Several paths could fit two rules. "upload" is also a well-formed network name and "action" a
  // well-formed device key, so their rows show that the fixed segment wins. In "01:01:0101-2" the
  // key ends at the "-", which no device key holds, and the 2 is left for the interface; the path
  // with /interfaces/2 must reach the same resource.
  const std::vector<Case> cases = {
      {"POST", "/trelnets/upload", 501, not_provided("TrelNetworkUpload")},
      {"GET", "/trelnets/x", 404, "No TRELNet named x is stored."},
      {"GET", "/trelnets", 200, "Retrieved TRELNets"},
      {"GET", "/trelnets/x/download", 501, not_provided("TrelNetworkDownload")},
      {"GET", D, 501, not_provided("DeviceList")},
      {"GET", D + "/01:01:0101", 501, not_provided("Device")},
      {"POST", D + "/action", 501, not_provided("DeviceListCommands")},
      {"POST", D + "/01:01:0101/action", 501, not_provided("DeviceCommands")},
      {"POST", "/trelnets/net-1/action", 501, not_provided("Commands")},
      {"GET", D + "/01:01:0101/interfaces/2", 501, not_provided("Interface")},
      {"GET", D + "/01:01:0101-2", 501, not_provided("Interface")},
      {"GET", D + "/01:01:0101/interfaces", 501, not_provided("InterfaceList")},
      {"GET", "/trelnets/net-1/settings/k", 501, not_provided("Settings")},
      {"GET", "/trelnets/net-1/settings/system/0/k", 501, not_provided("Settings")},
      {"GET", "/trelnets/net-1/settings", 501, not_provided("SettingsList")},
      {"GET", "/trelnets/net-1/settings/system/0", 501, not_provided("SettingsList")},
      {"GET", "/trelnets/net-1/radio_settings/uwb", 501, not_provided("RadioSettings")},
      {"GET", "/trelnets/net-1/radio_settings", 501, not_provided("RadioSettingsList")},
      {"GET", "/trelnets/net-1/log_messages", 501, not_provided("LogMessageList")},
      {"GET", "/trelnets/net-1/logs", 501, not_provided("LogList")},
      {"GET", "/trelnets/net-1/logs/lumend.log", 501, not_provided("LogDownload")},
      {"GET", "/packages", 501, not_provided("Packages")},
  };
  for (const auto& c : cases) {
    auto result = get(c.method, c.path);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(Json::parse(result->body)["message"], c.message) << c.method << " " << c.path;
  }
}

TEST_F(AppService, PagesAndTheCatchAll) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string content_type;
  };
  // The name "bad.name" has a ".", which the network name rule refuses, so that path falls through
  // to the catch-all instead of a network resource.
  const std::vector<Case> cases = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/api", 200, "<html>api page</html>", "text/html; charset=utf-8"},
      {"/api/dist/swagger-ui.css", 200, ".swagger {}", "text/css; charset=utf-8"},
      {"/app.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      {"/css/site.css", 200, "body {}", "text/css; charset=utf-8"},
      // A file asked for below any prefix is found by its last segment.
      {"/networks/n1/app.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      // Deep links of the front end, folders and paths ending in "/" get the start page with 404.
      {"/networks/n1", 404, "<html>index</html>", "text/html; charset=utf-8"},
      {"/css", 404, "<html>index</html>", "text/html; charset=utf-8"},
      {"/css/", 404, "<html>index</html>", "text/html; charset=utf-8"},
      {"/trelnets/bad.name/roles", 404, "<html>index</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto result = get("GET", c.path);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
    // Comparing the whole body tells the start page sent with 404 from the JSON not-found reply,
    // which has the same status.
    EXPECT_EQ(result->body, c.body) << c.path;
    EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type) << c.path;
  }
  // A missing file of the documentation folder is the framework's not-found reply, not the index.
  auto missing = get("GET", "/api/nope.js");
  EXPECT_EQ(missing->status, 404);
  // rfind with position 0 can match at the start alone, so this is a prefix test and the rest of
  // the sentence is left open.
  EXPECT_EQ(Json::parse(missing->body)["message"].get<std::string>().rfind("The requested URL was not found", 0), 0u);
}

TEST_F(AppService, NoPathLeadsOutOfThePageFolders) {
  // The attempts climb with plain dots, with dots encoded as %2e, through the two links of the
  // fixture, with an encoded absolute path, and with an encoded NUL that could cut a file name
  // short.
  for (const std::string path : {"/../secret.txt", "/../../secret.txt", "/api/../secret.txt", "/api/../../secret.txt",
                                 "/%2e%2e/secret.txt", "/api/%2e%2e/%2e%2e/secret.txt", "/x/%2e%2e/%2e%2e/secret.txt",
                                 "/api/up/secret.txt", "/leak.txt", "/x/leak.txt", "/api/%2fetc%2fpasswd",
                                 "/%2fetc%2fpasswd", "/api/dist%00/swagger-ui.css", "/secret.txt%00.html"}) {
    auto result = curl_as_is(path);
    // curl exits with 0 for a 4xx reply as well, since --fail is not given; another code means
    // that no proper reply came.
    EXPECT_EQ(result.exit_code, 0) << path;
    EXPECT_EQ(result.out.find(kSecret), std::string::npos) << path;
    // The account line of root in /etc/passwd begins with this text, so finding it would mean that
    // the system file was served.
    EXPECT_EQ(result.out.find("root:"), std::string::npos) << path;
    // The status class is enough here, because the attempts may be refused with different 4xx
    // codes.
    EXPECT_EQ(result.out.rfind("HTTP/1.1 4", 0), 0u) << path << ": " << result.out.substr(0, 40);
  }
}

TEST_F(AppService, TheApiDocumentHasTheVersionAndTheTagsInOrder) {
  auto result = get("GET", "/swagger.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  Json doc = Json::parse(result->body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["version"], "1.1");
  EXPECT_EQ(doc["info"]["description"], "The TREL Manager API");
  EXPECT_EQ(doc["produces"], Json::parse(R"(["application/json", "text/html"])"));
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  const std::vector<std::string> expected_tags = {
      "Cache Keeper", "Tag Capacity",        "BXP Streams",   "Commands",         "TREL Configurations",
      "Devices",      "Device Pairs",        "Fleet Images",  "Interfaces",       "Logs",
      "Compass Trim", "Network Information", "Notifications", "Operating Modes",  "Packages",
      "Zone Bounds",  "Radio Settings",      "Roles",         "Special Settings", "System Settings Defaults",
  };
  // Vector equality covers order and number as well as names, so adding, moving or renaming a tag
  // in the service needs the same edit in the list above.
  EXPECT_EQ(tags, expected_tags);
  EXPECT_TRUE(doc["paths"].contains("/trelnets/{trel_name}/devices/{device_key}-{interface_identifier}"));
  EXPECT_TRUE(doc["paths"].contains("/packages"));
  EXPECT_FALSE(doc["paths"].contains("/api"));
  // Every operation is filed under one of the declared tags and documents what it answers; a
  // resource that this service does not provide documents its 501 for every verb, nothing else.
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [verb, operation] : item.items()) {
      // In Swagger 2.0 a path item may hold a "parameters" list beside its verbs. It is no
      // operation and has no tags, so without this skip the assertion below would fail on it.
      if (verb == "parameters") continue;
      ASSERT_TRUE(operation.contains("tags")) << verb << " " << path;
      for (const auto& tag : operation["tags"]) {
        EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << verb << " " << path;
      }
      EXPECT_FALSE(operation["responses"].empty()) << verb << " " << path;
    }
  }
  for (const std::string path : {"/packages", "/trelnets/upload", "/trelnets/{trel_name}/settings/{key}"}) {
    // If the path is absent, the non-const doc inserts a null here instead of throwing, and the
    // first contains check then reports it.
    const Json& item = doc["paths"][path];
    for (const std::string verb : {"get", "post", "put", "patch", "delete"}) {
      // Has to stop the test before the lookups below: item is const, and operator[] on a const
      // object with a missing key is undefined behaviour.
      ASSERT_TRUE(item.contains(verb)) << verb << " " << path;
      // One response in all, together with the 501 found next, proves that nothing else is
      // documented for the verb.
      EXPECT_EQ(item[verb]["responses"].size(), 1u) << verb << " " << path;
      EXPECT_TRUE(item[verb]["responses"].contains("501")) << verb << " " << path;
    }
  }
}

}  // namespace
}  // namespace trel::test
