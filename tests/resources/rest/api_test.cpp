// The API object: the published Swagger 2.0 document (settings, paths, path parameters, the
// declared entries as given) and the serving of a resource (status and body of each outcome).
#include "resources/rest/api.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/db.h"
#include "resources/rest/request_parser.h"
#include "support/network_db.h"
#include "url_maps/trel_name.h"

namespace trel::resources {
namespace {

// Throws when the directory does not exist, so a true result also says that the folder is still
// there.
bool fs_empty(const std::string& dir) { return std::filesystem::is_empty(dir); }

// In these nested braces a list made wholly of pairs that start with a string becomes a JSON
// object, and other lists become arrays. A pair added without its own braces would turn the object
// into an array.
Json status_schema() {
  return {{"type", "object"},
          {"properties", {{"message", {{"type", "string"}}}, {"classification", {{"type", "integer"}}}}}};
}

// A resource in the shape the resource modules use: a parser, handlers with their entries.
class Sample : public BackendResource {
 public:
  // The handlers are registered GET first, and the document test relies on that order when it
  // takes operations()[0] as the GET entry.
  Sample() {
    // The entry declares trel_name as a parameter itself. It is published as given under both
    // rules, even under /alias, whose URL has no such variable.
    handle(Verb::GET, &Sample::get,
           {{"tags", {"Roles"}},
            {"parameters",
             {{{"in", "path"},
               {"name", "trel_name"},
               {"description", "The name of the database to use."},
               {"required", true},
               {"type", "string"}}}},
            {"responses", {{"200", {{"description", "Device Role"}, {"schema", status_schema()}}}}}});
    // The summary is passed beside the entry, not inside it, and the document shows it as the last
    // key of the operation.
    handle(Verb::POST, &Sample::post, {{"tags", {"Roles"}}, {"responses", {{"201", {{"description", "Device Role"}}}}}},
           kPostSummary);
  }
  // The leading blank belongs to the text and must reach the published summary unchanged.
  static constexpr std::string_view kPostSummary = " The POST method for adding a new role.";
  // Built once, on the first call, and shared by later requests. `outcome` is optional and parses
  // to null when absent, so post then matches none of its failure branches and answers 201.
  static const RequestParser& parser() {
    static const RequestParser p = [] {
      RequestParser out;
      out.add_argument({.name = "name", .required = true, .help = "role: name is required."});
      out.add_argument({.name = "outcome"});
      return out;
    }();
    return p;
  }
  // Echoes the URL variables as the data, which shows the converters at work: /trelnets/n/roles/3
  // gives trel_name "n" and role_id 3 as a number, while /alias/3 gives role_id alone.
  Reply get(const Call& call) const { return {envelope("role", call.vars(), "Retrieved", 4), 200}; }
  // Opts out of the network binding, which is why /trelnets/n/roles/3 answers 200 although no
  // network "n" is set up.
  bool uses_network_database() const override { return false; }
  Reply post(const Call& call) const {
    // A refused argument throws here, before any outcome is looked at, so a body of {} ends as
    // 400.
    Json args = parser().parse_args(call);
    const Json& outcome = args["outcome"];
    // The exception's type picks the status, 404 here and 409 for Conflict, and its text becomes
    // the reply's message.
    if (outcome == "not_found") throw NotFound("no such role");
    if (outcome == "conflict") throw Conflict("taken");
    // An exception of no resource type ends as the application's plain 500 body, so its text stays
    // out of the reply.
    if (outcome == "crash") throw std::runtime_error("internal detail");
    return {envelope("role", args["name"], "New role created", 3), 201};
  }
};

// A resource of a named network: reports its binding and writes a setting, committed or not.
class Writer : public BackendResource {
 public:
  // Leaves uses_network_database as inherited, so its handlers run bound to the network named in
  // the URL.
  Writer() {
    handle(Verb::GET, &Writer::get);
    handle(Verb::POST, &Writer::post);
  }
  Reply get(const Call&) const {
    // The path is read only when a session is bound, so an unbound call would be reported as false
    // with an empty path.
    return {Json{{"bound", db::has_session()}, {"path", db::has_session() ? db::session().path() : ""}}, 200};
  }
  Reply post(const Call& call) const {
    // The row stays pending in the session's transaction until db::commit runs.
    db::session().insert("settings",
                         db::Row{{"setting_class", "test"}, {"setting_id", 0}, {"key", "k"}, {"value", "v"}});
    // The presence of the parameter counts, not its value. The commit comes before the failure, so
    // a request with both would keep the row and still answer 500.
    if (call.request().has_param("commit")) db::commit();
    if (call.request().has_param("fail")) throw std::runtime_error("after the write");
    return {envelope("written", 3), 200};
  }
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : api(app, Api::Settings{.title = "T",
                               .version = "1.1",
                               .description = "The TREL Manager API",
                               .produces = {"application/json", "text/html"},
                               .tags = {"Cache Keeper", "Roles"},
                               .doc_rule = "/swagger.json"}) {
    // The rules added below name this converter, so it is registered ahead of them.
    app.add_converter("trel_name", std::make_shared<url_maps::TrelNameConverter>());
    api.add_resource<Sample>({"/trelnets/<trel_name:trel_name>/roles/<int:role_id>", "/alias/<int:role_id>"});
    // The second rule takes the name through the plain string converter, which lets a name such as
    // "bad.name" through to the network lookup.
    api.add_resource<Writer>({"/trelnets/<trel_name:trel_name>/write", "/plain/<string:trel_name>/write"});
  }

  // Opens a session of its own after the request has ended, so it counts what was committed. The
  // session closes on return and leaves no binding behind.
  int stored_settings(const std::string& name) {
    db::ScopedSession session(name);
    return static_cast<int>(db::Query("settings").filter_by("setting_class", "test").all().size());
  }

  test::NetworkDirs dirs;

  // Dispatches straight into the application without a socket. Query parameters are handed over
  // separately from the path, and no Content-Type is set, yet the POST bodies are still read as
  // JSON.
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     std::multimap<std::string, std::string> params = {}) {
    web::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.params = std::move(params);
    web::Response response;
    app.dispatch(request, response);
    return response;
  }

  // Declared before `api`, whose constructor takes it: members are built in declaration order and
  // destroyed in reverse.
  web::WebApp app;
  Api api;
};

TEST_F(ApiTest, TheDocumentCarriesTheSettingsAndEveryRuleOfAResource) {
  Json doc = Json::parse(call("GET", "/swagger.json").content());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["version"], "1.1");
  EXPECT_EQ(doc["info"]["description"], "The TREL Manager API");
  EXPECT_EQ(doc["produces"], Json::parse(R"(["application/json", "text/html"])"));
  EXPECT_EQ(doc["tags"], Json::parse(R"([{"name": "Cache Keeper"}, {"name": "Roles"}])"));
  // Must stop the test on failure, because indexing the non-const document with an absent key
  // would quietly insert a null.
  ASSERT_TRUE(doc["paths"].contains("/trelnets/{trel_name}/roles/{role_id}"));
  ASSERT_TRUE(doc["paths"].contains("/alias/{role_id}"));
  const Json& item = doc["paths"]["/trelnets/{trel_name}/roles/{role_id}"];
  // The declared entry is published as given, keys in their order.
  Sample sample;
  // Comparing the dumped texts makes the order of the keys count as well as their values.
  EXPECT_EQ(item["get"].dump(), sample.operations()[0].entry.dump());
  EXPECT_EQ(item["get"]["responses"].begin().key(), "200");
  // Every URL variable is a path parameter of the path item, typed by its converter.
  EXPECT_EQ(item["parameters"], Json::parse(R"([
      {"name": "trel_name", "in": "path", "required": true, "type": "string"},
      {"name": "role_id", "in": "path", "required": true, "type": "integer"}])"));
  // A handler's documentation line is the operation's summary, after the entry's own keys.
  EXPECT_EQ(item["post"].dump(),
            Json::parse(R"({"tags": ["Roles"], "responses": {"201": {"description": "Device Role"}},
                                                 "summary": " The POST method for adding a new role."})")
                .dump());
  EXPECT_EQ(doc["paths"]["/alias/{role_id}"]["get"], item["get"]);
}

TEST_F(ApiTest, EachOutcomeHasItsStatusAndBody) {
  struct Case {
    std::string method, path, body;
    int status;
    Json reply;
  };
  // The 500 and 405 rows expect the application's own error bodies, while the refusals in the 400
  // to 409 rows carry a message with classification 1.
  const std::vector<Case> cases = {
      {"GET", "/trelnets/n/roles/3", "", 200,
       Json::parse(R"({"role": {"trel_name": "n", "role_id": 3}, "message": "Retrieved", "classification": 4})")},
      {"GET", "/alias/3", "", 200,
       Json::parse(R"({"role": {"role_id": 3}, "message": "Retrieved", "classification": 4})")},
      {"POST", "/alias/3", R"({"name": "r"})", 201,
       Json::parse(R"({"role": "r", "message": "New role created", "classification": 3})")},
      {"POST", "/alias/3", R"({})", 400, Json::parse(R"({"message": "role: name is required.", "classification": 1})")},
      {"POST", "/alias/3", R"({"name": )", 400,
       Json::parse(R"({"message": "The request body is not valid JSON.", "classification": 1})")},
      {"POST", "/alias/3", R"({"name": "r", "outcome": "not_found"})", 404,
       Json::parse(R"({"message": "no such role", "classification": 1})")},
      {"POST", "/alias/3", R"({"name": "r", "outcome": "conflict"})", 409,
       Json::parse(R"({"message": "taken", "classification": 1})")},
      {"POST", "/alias/3", R"({"name": "r", "outcome": "crash"})", 500, web::WebApp::error_body(500)},
      {"DELETE", "/alias/3", "", 405, web::WebApp::error_body(405)},
  };
  for (const auto& c : cases) {
    auto response = call(c.method, c.path, c.body);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(response.body), c.reply) << c.method << " " << c.path << " " << c.body;
    // Holds for the error replies too, not just for those a handler returned.
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(ApiTest, AHandlerRunsInTheUnitOfWorkOfTheUrlsNetwork) {
  dirs.add_network("net-1");
  auto bound = call("GET", "/trelnets/net-1/write");
  EXPECT_EQ(bound.status, 200);
  EXPECT_EQ(Json::parse(bound.body), (Json{{"bound", true}, {"path", dirs.network_file("net-1")}}));
  EXPECT_FALSE(db::has_session());  // released with the request

  // What the handler did not commit is rolled back, on success and on failure alike.
  EXPECT_EQ(call("POST", "/trelnets/net-1/write").status, 200);
  EXPECT_EQ(call("POST", "/trelnets/net-1/write", "", {{"fail", "1"}}).status, 500);
  // Both earlier writes are gone: the one answered 200 without a commit and the one that threw.
  EXPECT_EQ(stored_settings("net-1"), 0);
  EXPECT_EQ(call("POST", "/trelnets/net-1/write", "", {{"commit", "1"}}).status, 200);
  EXPECT_EQ(stored_settings("net-1"), 1);
  EXPECT_FALSE(db::has_session());
}

TEST_F(ApiTest, ANetworkThatIsNotStoredIs404) {
  for (const auto& [path, name] :
       std::vector<std::pair<std::string, std::string>>{{"/trelnets/ghost/write", "ghost"},
                                                        {"/plain/ghost/write", "ghost"},
                                                        {"/plain/bad.name/write", "bad.name"}}) {
    auto response = call("GET", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(Json::parse(response.body),
              (Json{{"message", "No TRELNet named " + name + " is stored."}, {"classification", 1}}))
        << path;
  }
  // Looking up an unknown network must not create a database file for it.
  EXPECT_TRUE(fs_empty(dirs.network_dir()));
}

}  // namespace
}  // namespace trel::resources
