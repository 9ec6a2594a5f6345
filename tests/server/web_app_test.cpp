// The web application: rule syntax, matching (fixed before variable, catch-all last), methods
// (405, OPTIONS, HEAD), errors leaving a view, the after-request hook on a real loopback server,
// and rules answered on the loop while a blocking view holds the workers. The hook here is the
// test's own: the service's hook and its four headers are tested in app_test.
#include "server/web_app.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "server/raw_http.h"
#include "support/http_client.h"
#include "support/servers.h"
#include "url_maps/device_key.h"
#include "url_maps/trel_name.h"

namespace trel::web {
namespace {

Request make_request(const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  return request;
}

// The after-request hook of these tests: one header line, replacing any of that name a view set.
constexpr char kHookHeader[] = "X-Hooked";
void stamp(Response& response) {
  response.headers.erase(kHookHeader);
  response.add_header(kHookHeader, "yes");
}

// Each view answers with its rule's name and the variables it was given.
View named(const std::string& name) {
  return [name](const Request&, const Json& vars, Response& response) {
    send_json(response, Json{{"rule", name}, {"vars", vars}}, 200);
  };
}

// `app` installed on a server of `options` on loopback, served on a thread of its own until the
// object ends: then the server stops and the thread is joined, also when an assertion ends the
// test early.
class Served {
 public:
  Served(WebApp& app, const HttpServer::Options& options) : server_(options) {
    app.install(server_);
    server_.listen();
    serving_ = std::thread([this] { server_.run(); });
  }
  ~Served() {
    server_.stop();
    serving_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  int port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::thread serving_;
};

// One event loop for every connection and one worker thread.
HttpServer::Options one_loop() {
  HttpServer::Options options;
  options.loops = 1;
  options.threads = 1;
  return options;
}

class WebAppMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string T = "/trelnets/<trel_name:trel_name>";
    const std::string D = T + "/devices";
    app.add_url_rule("/", {"GET"}, named("main"));
    app.add_url_rule("/api", {"GET"}, named("swagger_ui"));
    app.add_url_rule("/api/<path:path>", {"GET"}, named("swagger_files"));
    app.add_converter("device_key", std::make_shared<url_maps::DeviceKeyConverter>());
    app.add_converter("trel_name", std::make_shared<url_maps::TrelNameConverter>());
    app.add_url_rule("/trelnets", {"GET", "POST"}, named("list"));
    app.add_url_rule("/trelnets/<string:trel_name>", {"GET", "DELETE"}, named("item"));
    app.add_url_rule("/trelnets/upload", {"POST"}, named("upload"));
    app.add_url_rule(D + "/<device_key:device_key>", {"GET"}, named("device"));
    app.add_url_rule(D + "/<string:device_key>/action", {"POST"}, named("device_commands"));
    app.add_url_rule(D + "/action", {"POST"}, named("device_list_commands"));
    app.add_url_rule(D + "/<device_key:device_key>/interfaces/<int:interface_identifier>", {"GET"}, named("port"));
    app.add_url_rule(D + "/<device_key:device_key>-<int:interface_identifier>", {"GET"}, named("port"));
    app.add_url_rule(T + "/roles/<int:role_id>", {"GET"}, named("role"));
    app.add_url_rule("/cache-keeper/<trel_name:trel_name>/<device_key:device_key>", {"DELETE"}, named("cache"));
    app.add_url_rule("/<path:path>", {"GET"}, named("route_frontend"));
  }

  Response call(const std::string& method, const std::string& path) {
    Response response;
    app.dispatch(make_request(method, path), response);
    return response;
  }

  WebApp app;
};

TEST_F(WebAppMatching, EachPathReachesItsRuleWithTypedVariables) {
  struct Case {
    std::string method, path, rule;
    Json vars;
  };
  const std::string D = "/trelnets/net-1/devices";
  const std::vector<Case> cases = {
      {"GET", "/", "main", Json::object()},
      {"GET", "/api", "swagger_ui", Json::object()},
      {"GET", "/api/dist/swagger-ui.css", "swagger_files", {{"path", "dist/swagger-ui.css"}}},
      {"GET", "/trelnets", "list", Json::object()},
      {"GET", "/trelnets/x", "item", {{"trel_name", "x"}}},
      {"POST", "/trelnets/upload", "upload", Json::object()},
      // A fixed segment wins; on a verb that only the variable rule answers, that rule serves.
      {"GET", "/trelnets/upload", "item", {{"trel_name", "upload"}}},
      {"GET", D + "/01:01:0101", "device", {{"trel_name", "net-1"}, {"device_key", "01:01:0101"}}},
      {"GET", D + "/42", "device", {{"trel_name", "net-1"}, {"device_key", 42}}},
      {"POST", D + "/action", "device_list_commands", {{"trel_name", "net-1"}}},
      {"POST", D + "/01:01:0101/action", "device_commands", {{"trel_name", "net-1"}, {"device_key", "01:01:0101"}}},
      {"GET",
       D + "/01:01:0101/interfaces/3",
       "port",
       {{"trel_name", "net-1"}, {"device_key", "01:01:0101"}, {"interface_identifier", 3}}},
      {"GET",
       D + "/01:01:0101-3",
       "port",
       {{"trel_name", "net-1"}, {"device_key", "01:01:0101"}, {"interface_identifier", 3}}},
      {"GET", D + "/7-12", "port", {{"trel_name", "net-1"}, {"device_key", 7}, {"interface_identifier", 12}}},
      {"GET", "/trelnets/n/roles/5", "role", {{"trel_name", "n"}, {"role_id", 5}}},
      // What no other rule matches goes to the catch-all, with the whole rest of the path.
      {"GET", "/trelnets/n/roles/abc", "route_frontend", {{"path", "trelnets/n/roles/abc"}}},
      {"GET", "/trelnets/bad.name/roles/5", "route_frontend", {{"path", "trelnets/bad.name/roles/5"}}},
      {"GET",
       "/trelnets/n/roles/99999999999999999999",
       "route_frontend",
       {{"path", "trelnets/n/roles/99999999999999999999"}}},
      {"GET", "/some/deep/link/", "route_frontend", {{"path", "some/deep/link/"}}},
      {"GET", "/api/", "route_frontend", {{"path", "api/"}}},
  };
  for (const auto& c : cases) {
    auto response = call(c.method, c.path);
    ASSERT_EQ(response.status, 200) << c.method << " " << c.path << ": " << response.body;
    Json body = Json::parse(response.body);
    EXPECT_EQ(body["rule"], c.rule) << c.method << " " << c.path;
    EXPECT_EQ(body["vars"], c.vars) << c.method << " " << c.path;
  }
}

TEST_F(WebAppMatching, AKnownPathWithAnUnknownVerbIs405WithAllow) {
  struct Case {
    std::string method, path, allow;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/", "GET, HEAD, OPTIONS"},
      {"PUT", "/trelnets", "GET, HEAD, OPTIONS, POST"},
      // The cache rule matches the path, so the catch-all page does not answer its GET.
      {"GET", "/cache-keeper/n/01:01:0101", "DELETE, OPTIONS"},
      {"PATCH", "/trelnets/upload", "DELETE, GET, HEAD, OPTIONS, POST"},
  };
  for (const auto& c : cases) {
    auto response = call(c.method, c.path);
    EXPECT_EQ(response.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(response.get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(Json::parse(response.body), WebApp::error_body(405));
  }
}

TEST_F(WebAppMatching, OptionsAndHeadAreAnswered) {
  auto options = call("OPTIONS", "/trelnets/x");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.get_header_value("Allow"), "DELETE, GET, HEAD, OPTIONS");
  EXPECT_TRUE(options.body.empty());
  auto head = call("HEAD", "/trelnets/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(Json::parse(head.body)["rule"], "item");
}

// A fixed path answers the same whichever order its rules were added in: a variable rule added
// after the fixed one still serves the verbs that only it answers, and adds them to Allow.
TEST(WebApp, AFixedPathAnswersAlikeWhicheverOrderItsRulesCameIn) {
  for (bool fixed_first : {true, false}) {
    WebApp app;
    const auto add_fixed = [&app] { app.add_url_rule("/n/upload", {"POST"}, named("upload")); };
    const auto add_variable = [&app] { app.add_url_rule("/n/<string:name>", {"GET", "DELETE"}, named("item")); };
    if (fixed_first) {
      add_fixed();
      add_variable();
    } else {
      add_variable();
      add_fixed();
    }
    app.add_url_rule("/<path:path>", {"GET"}, named("route_frontend"));
    const auto call = [&app](const std::string& method, const std::string& path) {
      Response response;
      app.dispatch(make_request(method, path), response);
      return response;
    };
    const std::string order = fixed_first ? "fixed first" : "variable first";
    EXPECT_EQ(Json::parse(call("POST", "/n/upload").body)["rule"], "upload") << order;
    EXPECT_EQ(Json::parse(call("GET", "/n/upload").body)["vars"], Json({{"name", "upload"}})) << order;
    const Response wrong_verb = call("PATCH", "/n/upload");
    EXPECT_EQ(wrong_verb.status, 405) << order;
    EXPECT_EQ(wrong_verb.get_header_value("Allow"), "DELETE, GET, HEAD, OPTIONS, POST") << order;
    EXPECT_EQ(Json::parse(call("GET", "/n/upload/x").body)["rule"], "route_frontend") << order;
  }
}

// Each thread remembers what the paths with variables that it matched went to: a path asked again
// goes where it went, a rule added since is seen, another application made in the place of one
// gone matches by its own rules, and more distinct paths than are remembered change nothing.
TEST(WebApp, APathWithVariablesAskedAgainGoesWhereItsRulesSendItNow) {
  const auto rule_of = [](const WebApp& app, const std::string& path) {
    Response response;
    app.dispatch(make_request("GET", path), response);
    const Json body = Json::parse(response.body);
    return body["rule"].get<std::string>() + " " + body["vars"].dump();
  };
  std::optional<WebApp> app;
  app.emplace();
  app->add_url_rule("/n/<string:name>", {"GET"}, named("item"));
  EXPECT_EQ(rule_of(*app, "/n/5"), R"(item {"name":"5"})");
  EXPECT_EQ(rule_of(*app, "/n/5"), R"(item {"name":"5"})");
  app->add_url_rule("/n/<int:id>", {"GET"}, named("number"));  // an integer ranks before text
  EXPECT_EQ(rule_of(*app, "/n/5"), R"(number {"id":5})");
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(rule_of(*app, "/n/x" + std::to_string(i)), "item {\"name\":\"x" + std::to_string(i) + "\"}");
  EXPECT_EQ(rule_of(*app, "/n/5"), R"(number {"id":5})");
  EXPECT_EQ(rule_of(*app, "/n/" + std::string(300, 'y')), "item {\"name\":\"" + std::string(300, 'y') + "\"}");
  app.reset();
  app.emplace();  // most likely where the first one was
  app->add_url_rule("/n/<string:other>", {"GET"}, named("other"));
  app->add_url_rule("/m/<int:id>", {"GET"}, named("m"));  // as many rules as the first had
  EXPECT_EQ(rule_of(*app, "/n/5"), R"(other {"other":"5"})");
}

// A converter that counts the characters it is given to read, over the device key converter.
class CountingConverter : public url_maps::DeviceKeyConverter {
 public:
  std::optional<Json> convert(std::string_view piece) const override {
    read += piece.size();
    return DeviceKeyConverter::convert(piece);
  }
  mutable std::size_t read = 0;
};

// Matching reads each variable's piece a bounded number of times, whatever the length of the
// segment: a long segment costs no more than its converter's longest piece, and a segment longer
// than any piece a converter takes matches no variable.
TEST(WebApp, MatchingAVariableReadsABoundedPartOfTheSegment) {
  struct Case {
    std::string segment;
    bool matches;
  };
  const std::string digits(8000, '7');
  const std::vector<Case> cases = {
      {digits + "-1", false},
      {"1-" + digits, false},
      {std::string(4000, '-') + "1", false},
      {"7-" + std::string(60, '-') + "1", false},
      {std::string(63, '1') + "a-1", true},
      {"01:01:0101-3", true},
  };
  for (const Case& c : cases) {
    WebApp app;
    auto counting = std::make_shared<CountingConverter>();
    app.add_converter("device_key", counting);
    app.add_converter("named", std::make_shared<url_maps::TrelNameConverter>());
    app.add_url_rule("/d/<device_key:device_key>-<int:interface_identifier>", {"GET"}, named("port"));
    app.add_url_rule("/n/<named:name>", {"GET"}, named("name"));
    Response response;
    app.dispatch(make_request("GET", "/d/" + c.segment), response);
    EXPECT_EQ(response.status, c.matches ? 200 : 404) << c.segment.size();
    EXPECT_LE(counting->read, 64u * 64u) << c.segment.size();
    // Past a converter's longest piece, a segment is no match at all.
    Response name;
    app.dispatch(make_request("GET", "/n/" + std::string(101, 'a')), name);
    EXPECT_EQ(name.status, 404);
  }
  WebApp app;
  app.add_url_rule("/s/<string:key>", {"GET"}, named("key"));
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    Response response;
    app.dispatch(make_request("GET", "/s/" + std::string(size, 'k')), response);
    EXPECT_EQ(response.status, size <= MAX_URL_PIECE_BYTES ? 200 : 404) << size;
  }
}

TEST(WebApp, UnmatchedPathIs404WhenNoCatchAllExists) {
  WebApp app;
  app.add_url_rule("/only", {"GET"}, named("only"));
  Response response;
  app.dispatch(make_request("GET", "/other"), response);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(Json::parse(response.body), WebApp::error_body(404));
}

TEST(WebApp, AnErrorLeavingAViewIsA500WithAJsonBody) {
  WebApp app;
  app.add_url_rule("/boom", {"GET"}, [](const Request&, const Json&, Response& response) {
    response.add_header("X-Half-Done", "1");
    throw std::runtime_error("secret detail");
  });
  Response response;
  app.dispatch(make_request("GET", "/boom"), response);
  EXPECT_EQ(response.status, 500);
  EXPECT_FALSE(response.has_header("X-Half-Done"));
  EXPECT_EQ(Json::parse(response.body), WebApp::error_body(500));
  EXPECT_EQ(response.body.find("secret detail"), std::string::npos);
}

TEST(WebApp, MalformedRulesAreRefused) {
  WebApp app;
  auto ignore = named("x");
  EXPECT_THROW(app.add_url_rule("/a/<nope:x>", {"GET"}, ignore), Error);
  EXPECT_THROW(app.add_url_rule("/a/<path:p>/b", {"GET"}, ignore), Error);
  EXPECT_THROW(app.add_url_rule("/a/<x", {"GET"}, ignore), Error);
  EXPECT_THROW(app.add_url_rule("/a/<int:x><int:y>", {"GET"}, ignore), Error);
  EXPECT_THROW(app.add_url_rule("relative", {"GET"}, ignore), Error);
}

TEST(WebApp, SwaggerPathsTemplateEveryVariable) {
  WebApp app;
  app.add_converter("device_key", std::make_shared<url_maps::DeviceKeyConverter>());
  app.add_url_rule("/d/<device_key:device_key>-<int:interface_identifier>", {"GET"}, named("x"));
  app.add_url_rule("/t/<string:key>/x", {"GET"}, named("y"));
  auto rules = app.rules();
  EXPECT_EQ(rules[0]->swagger_path(), "/d/{device_key}-{interface_identifier}");
  EXPECT_EQ(rules[1]->swagger_path(), "/t/{key}/x");
  ASSERT_EQ(rules[0]->variables().size(), 2u);
  EXPECT_EQ(rules[0]->variables()[1].converter->swagger_type(), "integer");
}

// Over a real server: the hook passes every reply, the transport's own refusals and the 500 of a
// failed view included, and the header it sets stands exactly once.
TEST(WebAppServer, TheAfterRequestHookPassesEveryReply) {
  WebApp app;
  app.set_after_request(stamp);
  app.add_url_rule("/ok", {"GET", "POST"}, [](const Request&, const Json&, Response& response) {
    response.add_header(kHookHeader, "no");  // replaced by the hook
    send_json(response, Json::object(), 200);
  });
  app.add_url_rule("/boom", {"GET"}, [](const Request&, const Json&, Response&) { throw std::runtime_error("boom"); });
  HttpServer::Options options;
  options.max_body_bytes = 1024;
  const Served server(app, options);

  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", "", 200},
      {"GET", "/nowhere", "", 404},
      {"DELETE", "/ok", "", 405},
      {"GET", "/boom", "", 500},
      {"OPTIONS", "/ok", "", 200},
      {"POST", "/ok", std::string(4096, 'x'), 413},
      {"GET", "/" + std::string(10000, 'a'), "", 414},
      // Methods beyond the usual ones still meet the rules: a known path gives 405.
      {"TRACE", "/ok", "", 405},
      {"TRACE", "/nowhere", "", 404},
  };
  for (const auto& c : cases) {
    auto result = test::http_send_raw(server.port(), c.method, c.path, c.body, "text/plain");
    ASSERT_NE(result.status, 0) << c.method << " " << c.path.substr(0, 20);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.path.substr(0, 20);
    EXPECT_EQ(result.headers.count(kHookHeader), 1u) << c.method << " " << c.path.substr(0, 20);
    EXPECT_EQ(result.header(kHookHeader), "yes") << c.method << " " << c.path.substr(0, 20);
    if (c.status >= 400) {
      EXPECT_TRUE(Json::accept(result.body)) << c.status;
    }
    if (c.status == 405) {
      EXPECT_EQ(result.header("Allow"), "GET, HEAD, OPTIONS, POST");
    }
  }
}

// Rules of RunsOn::Loop are answered on the connection's loop: with the only worker held by a
// blocking view and one loop for every connection, requests of loop rules on other connections
// (a view, a view that fails, the framework's 404, a worker rule's ready view that answers) are
// still answered, each through the hook; the blocked request is answered once its view is let go,
// and after it a worker rule whose ready view declines or fails, by its view on the worker.
TEST(WebAppServer, LoopRulesAreAnsweredWhileABlockingViewHoldsTheWorkers) {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  WebApp app;
  app.set_after_request(stamp);
  app.add_url_rule("/block", {"GET"}, [&](const Request&, const Json&, Response& response) {
    entered = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send_json(response, Json{{"view", "block"}}, 200);
  });
  app.add_url_rule(
      "/fast", {"GET"},
      [](const Request&, const Json&, Response& response) {
        send_json(response, Json{{"view", "fast"}}, 200);
      },
      RunsOn::Loop);
  app.add_url_rule(
      "/fails", {"GET"}, [](const Request&, const Json&, Response&) { throw std::runtime_error("boom"); },
      RunsOn::Loop);
  app.add_url_rule(
      "/either", {"GET"},
      [](const Request&, const Json&, Response& response) {
        send_json(response, Json{{"view", "worker"}}, 200);
      },
      [](const Request& request, const Json&, Response& response) {
        const std::string ready = request.get_param_value("ready");
        if (ready == "throw") {
          response.add_header("X-Half", "made");  // dropped: the worker's view makes the reply afresh
          throw std::runtime_error("cannot say");
        }
        if (ready != "yes") return false;
        send_json(response, Json{{"view", "ready"}}, 200);
        return true;
      });
  const Served server(app, one_loop());

  test::HttpReply blocked;
  std::thread blocking([&] { blocked = test::http_send(server.port(), "GET", "/block"); });
  for (int i = 0; i < 6000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered);

  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/fast", 200}, {"/fails", 500}, {"/nowhere", 404}, {"/fast", 200}, {"/either?ready=yes", 200}};
  for (const auto& c : cases) {
    auto reply = test::http_send(server.port(), "GET", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.header(kHookHeader), "yes") << c.path;
    EXPECT_TRUE(reply.json.is_object()) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.json["view"], c.path == "/fast" ? "fast" : "ready");
    }
  }
  EXPECT_FALSE(released);  // all of it while the worker was held
  released = true;
  blocking.join();
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(blocked.json["view"], "block");
  EXPECT_EQ(blocked.header(kHookHeader), "yes");
  for (const std::string path : {"/either?ready=no", "/either?ready=throw"}) {
    auto reply = test::http_send(server.port(), "GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.json["view"], "worker") << path;
    EXPECT_EQ(reply.header(kHookHeader), "yes") << path;
    EXPECT_FALSE(reply.headers.count("X-Half")) << path;
  }
}

// One event loop, forty connections pipelining requests whose device key is 8000 digits long: a
// probe on the same loop is still answered (within a generous deadline), since matching such a
// target costs no more than a short one.
TEST(WebAppServer, LongSegmentsDoNotHoldTheLoop) {
  WebApp app;
  app.add_converter("device_key", std::make_shared<url_maps::DeviceKeyConverter>());
  app.add_url_rule("/d/<device_key:device_key>-<int:interface_identifier>", {"GET"}, named("port"), RunsOn::Loop);
  const Served server(app, one_loop());

  std::string pipelined;
  constexpr int kPipelined = 2;
  for (int i = 0; i < kPipelined; ++i) pipelined += test::raw_request("GET", "/d/" + std::string(8000, '7') + "-1");
  std::vector<std::unique_ptr<test::RawConnection>> attackers;
  for (int i = 0; i < 40; ++i) {
    attackers.push_back(std::make_unique<test::RawConnection>(server.port()));
    ASSERT_TRUE(attackers.back()->send(pipelined));
  }
  test::RawConnection probe(server.port());
  ASSERT_TRUE(probe.send(test::raw_request("GET", "/probe")));
  const auto reply = probe.read_reply(false, std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  for (auto& attacker : attackers) {
    for (int i = 0; i < kPipelined; ++i) {
      const auto answer = attacker->read_reply();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 404);
    }
  }
}

}  // namespace
}  // namespace trel::web
