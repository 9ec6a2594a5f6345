// The API object: the published Swagger 2.0 document (settings, paths, path parameters, the
// declared entries as given) and the serving of a resource (status and body of each outcome).
#include "resources/api.h"

#include <gtest/gtest.h>

#include "url_maps/trel_name.h"

namespace trel::resources {
namespace {

Json status_schema() {
  // A brace list in which each element is a pair starting with a string becomes a JSON object, so
  // this is an object schema with two typed properties, message and classification.
  return {{"type", "object"},
          {"properties", {{"message", {{"type", "string"}}}, {"classification", {{"type", "integer"}}}}}};
}

// A resource in the shape the resource modules use: a parser, handlers with their entries.
class Sample : public BackendResource {
 public:
  Sample() {
    // The braces around the parameter matter: the outer pair makes an array, the next one the
    // object inside it, and the innermost ones its key and value pairs. Dropping the outer pair
    // would publish an object where Swagger expects a list.
    handle(Verb::GET, &Sample::get,
           {{"tags", {"Roles"}},
            {"parameters", {{{"in", "path"}, {"name", "trel_name"}, {"description", "The name of the database to use."},
                             {"required", true}, {"type", "string"}}}},
            {"responses", {{"200", {{"description", "Device Role"}, {"schema", status_schema()}}}}}});
    // POST is registered without an entry on purpose of coverage: the document test checks that
    // such an operation is still published with responses.
    handle(Verb::POST, &Sample::post);
  }
  static const RequestParser& parser() {
    // The parser is built on the first call and then shared; initialization of a local static is
    // thread-safe, and being const it cannot gain arguments later.
    static const RequestParser p = [] {
      RequestParser out;
      // The help text is what the client reads when the argument is missing: a POST of {} is
      // answered 400 with exactly this message.
      out.add_argument({.name = "name", .required = true, .help = "role: name is required."});
      out.add_argument({.name = "outcome"});
      return out;
    }();
    return p;
  }
  // The variables of the matched rule are echoed under "role", so the reply shows how each was
  // converted: /trelnets/n/roles/3 gives trel_name "n" and role_id as the number 3, not the text
  // "3".
  Reply get(const Call& call) const { return {envelope("role", call.vars(), "Retrieved", 4), 200}; }
  Reply post(const Call& call) const {
    // Parsing comes first and reports a bad body by throwing, so a missing name or broken JSON is
    // answered 400 before any outcome is looked at.
    Json args = parser().parse_args(call);
    // The argument is optional. Without it the value is null, which equals none of the strings
    // below, and the call ends in the 201 reply.
    const Json& outcome = args["outcome"];
    if (outcome == "not_found") throw NotFound("no such role");
    if (outcome == "conflict") throw Conflict("taken");
    // An exception of no special type becomes a 500 whose body is the general one for that status;
    // the text "internal detail" must not reach the client.
    if (outcome == "crash") throw std::runtime_error("internal detail");
    return {envelope("role", args["name"], "New role created", 3), 201};
  }
};

class ApiTest : public ::testing::Test {
 protected:
  // Wires one Sample resource into a fresh application for each test. The settings given here are
  // the values that the document test looks for, so the two change together.
  ApiTest()
      : api(app, Api::Settings{.title = "T",
                               .version = "1.1",
                               .description = "The TREL Manager API",
                               .produces = {"application/json", "text/html"},
                               .tags = {"Cache Keeper", "Roles"},
                               .doc_rule = "/swagger.json"}) {
    // The first rule below names this converter, so it is registered before the resource is added.
    app.add_converter("trel_name", std::make_shared<url_maps::TrelNameConverter>());
    // The second rule has no trel_name variable; one handler therefore serves calls with and
    // without it, and its reply holds only the variables that the matched rule has.
    api.add_resource<Sample>({"/trelnets/<trel_name:trel_name>/roles/<int:role_id>", "/alias/<int:role_id>"});
  }

  // Hands the request straight to the application's dispatcher, so no socket or server thread is
  // involved and the response is complete on return.
  httplib::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    httplib::Response response;
    app.dispatch(request, response);
    return response;
  }

  // Members are constructed in the order of declaration, and api receives app in its constructor,
  // so app has to stay first.
  web::WebApp app;
  Api api;
};

TEST_F(ApiTest, TheDocumentCarriesTheSettingsAndEveryRuleOfAResource) {
  Json doc = Json::parse(call("GET", "/swagger.json").body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["version"], "1.1");
  EXPECT_EQ(doc["info"]["description"], "The TREL Manager API");
  EXPECT_EQ(doc["produces"], Json::parse(R"(["application/json", "text/html"])"));
  EXPECT_EQ(doc["tags"], Json::parse(R"([{"name": "Cache Keeper"}, {"name": "Roles"}])"));
  ASSERT_TRUE(doc["paths"].contains("/trelnets/{trel_name}/roles/{role_id}"));
  ASSERT_TRUE(doc["paths"].contains("/alias/{role_id}"));
  const Json& item = doc["paths"]["/trelnets/{trel_name}/roles/{role_id}"];
  // The declared entry is published as given, keys in their order.
  Sample sample;
  // Entry 0 is the GET one, which the constructor of Sample registers first. Comparing the dumped
  // text also compares the order of the keys.
  EXPECT_EQ(item["get"].dump(), sample.operations()[0].entry.dump());
  EXPECT_EQ(item["get"]["responses"].begin().key(), "200");
  // Every URL variable is a path parameter of the path item, typed by its converter.
  EXPECT_EQ(item["parameters"], Json::parse(R"([
      {"name": "trel_name", "in": "path", "required": true, "type": "string"},
      {"name": "role_id", "in": "path", "required": true, "type": "integer"}])"));
  EXPECT_TRUE(item["post"].contains("responses"));
  // The entry is repeated unchanged under the alias, including its declared trel_name parameter,
  // although that path has no such variable.
  EXPECT_EQ(doc["paths"]["/alias/{role_id}"]["get"], item["get"]);
}

TEST_F(ApiTest, EachOutcomeHasItsStatusAndBody) {
  struct Case {
    std::string method, path, body;
    int status;
    Json reply;
  };
  // The rows go from the handler's own replies through parser refusals and thrown errors to
  // DELETE, a method that Sample does not handle and that is answered 405.
  const std::vector<Case> cases = {
      {"GET", "/trelnets/n/roles/3", "", 200,
       Json::parse(R"({"role": {"trel_name": "n", "role_id": 3}, "message": "Retrieved", "classification": 4})")},
      {"GET", "/alias/3", "", 200,
       Json::parse(R"({"role": {"role_id": 3}, "message": "Retrieved", "classification": 4})")},
      {"POST", "/alias/3", R"({"name": "r"})", 201,
       Json::parse(R"({"role": "r", "message": "New role created", "classification": 3})")},
      {"POST", "/alias/3", R"({})", 400,
       Json::parse(R"({"message": "role: name is required.", "classification": 1})")},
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
    // Error replies are held to the same content type as successes, including the 500 and the 405.
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace trel::resources
