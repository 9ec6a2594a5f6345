// The request parser (types, required, choices, help texts, repetition, absent arguments, JSON body
// and query string) and the resource base's handler registry.
#include "resources/rest/backend_resource.h"

#include <gtest/gtest.h>

#include "common/text_form.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {
namespace {

using Type = RequestParser::Type;
using Arg = RequestParser::Argument;

// The method and path are fillers, since the parser and the body reader are called directly and no
// routing takes place.
web::Request json_request(const std::string& body) {
  web::Request request;
  request.method = "POST";
  request.path = "/x";
  request.body = body;
  request.headers.emplace("Content-Type", "application/json");
  return request;
}

// One row of the parser table. An empty `refused` marks a parse that should succeed; otherwise
// `expected` is ignored and the rows pass nullptr for it.
struct Case {
  std::string title;
  std::vector<Arg> arguments;
  std::string body;
  std::multimap<std::string, std::string> query;
  Json expected;        // the parsed arguments, when the parse succeeds
  std::string refused;  // the refusal's text, when it does not
};

class ParserCases : public ::testing::TestWithParam<Case> {};

// Builds a fresh parser for the row, so no declaration carries over from one case to the next.
TEST_P(ParserCases, ParsesOrRefuses) {
  const Case& c = GetParam();
  RequestParser parser;
  // The order of declaration matters: with several bad arguments, the first one declared decides
  // the refusal.
  for (const auto& a : c.arguments) parser.add_argument(a);
  auto request = json_request(c.body);
  // The parameters form a multimap, so a key given twice, as `pairs` is with "a" and "b", stays
  // two values for a repeated argument to collect.
  for (const auto& [k, v] : c.query) request.params.emplace(k, v);
  // The URL variables are empty, so each value comes from the body, the query string or the rule
  // for absent arguments.
  Call call(request, Json::object());
  if (c.refused.empty()) {
    EXPECT_EQ(parser.parse_args(call), c.expected);
  } else {
    // Caught by hand so that the text can be compared. FAIL returns from the test when nothing is
    // thrown, and an exception of another type escapes the catch and fails the case.
    try {
      parser.parse_args(call);
      FAIL() << "not refused";
    } catch (const RequestArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.refused);
    }
  }
}

// The help text replaces the generated refusal, so it is the whole message that the client sees.
const Arg role_name{.name = "name", .required = true, .help = "role: name is required."};
// Its help text answers for a wrong type as well as for absence: "12a" is refused with the same
// words as no value at all.
const Arg network_period{.name = "network_period",
                         .type = Type::Integer,
                         .required = true,
                         .help = "role: network_period is required."};
// Not required, so absence gives null, which differs from the listed choice "null", a text.
// Without a help text the refusal is built from the argument's name and the value sent.
const Arg brightness{.name = "led_brightness", .choices = {"Off", "Very Dim", "Dim", "Bright", "null"}};
// With no type given the argument is a text, so other JSON values are turned into their literal
// form: false arrives as "False".
const Arg settings{.name = "settings"};
// Collects values into a list: a lone "x" becomes ["x"], while an empty list counts as absent and,
// as the argument is required, is refused.
const Arg pairs{.name = "pairs", .required = true, .help = "port_pairs: pairs is required.", .append = true};
// Converts by truthiness, so the text "false" reads as true and 0 as false. It has no help text,
// which brings out the default message for a required argument.
const Arg read{.name = "read", .type = Type::Boolean, .required = true};
// Left out of the result when absent, unlike `ttl` below, which then appears as null. One case
// declares both to show the difference.
const Arg interface_port{.name = "interface_port", .type = Type::Integer, .store_missing = false};
const Arg ttl{.name = "time_to_live", .type = Type::Integer};

// Two sets of numbers need care. An echoed value is clipped to 4096 bytes with its opening quote
// counted: 1 quote, 4092 characters and 3 dots, so the closing quote is lost. In the nesting case
// that passes, the body's own brace is one level and the MAX_BODY_NESTING - 1 brackets inside it
// bring the depth exactly to the limit. The titles hold blanks and punctuation, which test names
// do not allow, so the cases are named by index, and a row inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(
    RequestParser, ParserCases,
    ::testing::Values(
        Case{"every declared argument is present, null when absent; undeclared keys are ignored",
             {role_name, network_period, brightness, settings},
             R"({"name": "r", "network_period": 97500, "id": 4})",
             {},
             Json::parse(R"({"name": "r", "network_period": 97500, "led_brightness": null, "settings": null})"),
             ""},
        Case{"a missing required argument is refused with its help text",
             {role_name, network_period},
             R"({"network_period": 1})",
             {},
             nullptr,
             "role: name is required."},
        Case{"the first failing argument in declaration order decides",
             {role_name, network_period},
             R"({})",
             {},
             nullptr,
             "role: name is required."},
        Case{"a required argument sent as null counts as missing",
             {role_name},
             R"({"name": null})",
             {},
             nullptr,
             "role: name is required."},
        Case{"an integer may come as decimal text, with sign and blanks",
             {network_period},
             R"({"network_period": " -97500 "})",
             {},
             Json::parse(R"({"network_period": -97500})"),
             ""},
        Case{"text that is no integer is refused with the help text",
             {network_period},
             R"({"network_period": "12a"})",
             {},
             nullptr,
             "role: network_period is required."},
        Case{"a fraction is no integer",
             {ttl},
             R"({"time_to_live": 1.5})",
             {},
             nullptr,
             "time_to_live: an integer is required, not 1.5"},
        Case{"a boolean is no integer",
             {ttl},
             R"({"time_to_live": true})",
             {},
             nullptr,
             "time_to_live: an integer is required, not True"},
        Case{"choices match exactly",
             {brightness},
             R"({"led_brightness": "dim"})",
             {},
             nullptr,
             "led_brightness: 'dim' is not a valid choice"},
        // A value echoed in a refusal is clipped as notification texts are (4096 bytes by default).
        Case{"a long value that is not a choice is echoed clipped",
             {brightness},
             R"({"led_brightness": ")" + std::string(100000, 'x') + R"("})",
             {},
             nullptr,
             "led_brightness: '" + std::string(4092, 'x') + "... is not a valid choice"},
        Case{"a long value that is no integer is echoed clipped",
             {ttl},
             R"({"time_to_live": ")" + std::string(100000, '7') + R"(x"})",
             {},
             nullptr,
             "time_to_live: an integer is required, not '" + std::string(4092, '7') + "..."},
        Case{"the choice \"null\" is a text like the others",
             {brightness},
             R"({"led_brightness": "null"})",
             {},
             Json::parse(R"({"led_brightness": "null"})"),
             ""},
        Case{"a map sent for a text argument arrives as its literal text",
             {settings},
             R"({"settings": {"a": 1, "b": "x", "c": [true, null, 2.5], "d": {}}})",
             {},
             Json::parse(R"({"settings": "{'a': 1, 'b': 'x', 'c': [True, None, 2.5], 'd': {}}"})"),
             ""},
        Case{"numbers and booleans sent for a text argument arrive as their text",
             {settings},
             R"({"settings": false})",
             {},
             Json::parse(R"({"settings": "False"})"),
             ""},
        Case{"a repeated argument collects every element, objects as literal texts",
             {pairs},
             R"({"pairs": [{"serial_number_1": "01:01:0101", "type": "twr"}, "x"]})",
             {},
             Json::parse(R"({"pairs": ["{'serial_number_1': '01:01:0101', 'type': 'twr'}", "x"]})"),
             ""},
        Case{"a single value of a repeated argument is a list of one",
             {pairs},
             R"({"pairs": "x"})",
             {},
             Json::parse(R"({"pairs": ["x"]})"),
             ""},
        Case{"an empty list of a required repeated argument counts as missing",
             {pairs},
             R"({"pairs": []})",
             {},
             nullptr,
             "port_pairs: pairs is required."},
        Case{"a boolean follows truthiness: the text false is true",
             {read},
             R"({"read": "false"})",
             {},
             Json::parse(R"({"read": true})"),
             ""},
        Case{"a boolean follows truthiness: zero is false",
             {read},
             R"({"read": 0})",
             {},
             Json::parse(R"({"read": false})"),
             ""},
        Case{"a boolean without the key is missing",
             {read},
             R"({})",
             {},
             nullptr,
             "read: Missing required parameter in the JSON body or the query string"},
        Case{"an argument that may be left out is left out when absent",
             {interface_port, ttl},
             R"({})",
             {},
             Json::parse(R"({"time_to_live": null})"),
             ""},
        Case{"the query string serves what the body lacks",
             {role_name, network_period, pairs},
             R"({"name": "from body"})",
             {{"name", "from query"}, {"network_period", "5"}, {"pairs", "a"}, {"pairs", "b"}},
             Json::parse(R"({"name": "from body", "network_period": 5, "pairs": ["a", "b"]})"),
             ""},
        Case{"a body that is not JSON is refused",
             {role_name},
             R"({"name": )",
             {},
             nullptr,
             "The request body is not valid JSON."},
        Case{"a JSON body that is not an object is refused",
             {role_name},
             R"(["name"])",
             {},
             nullptr,
             "The request body must be a JSON object."},
        Case{"an empty body reads as no arguments", {ttl}, "", {}, Json::parse(R"({"time_to_live": null})"), ""},
        // Reading a value is recursive: a body nested beyond any need is refused, never a crash.
        Case{"a body nested too deeply is refused",
             {settings},
             R"({"settings": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
             {},
             nullptr,
             "The request body is nested too deeply."},
        Case{"a body nested just within the limit passes",
             {settings},
             R"({"settings": )" + std::string(MAX_BODY_NESTING - 1, '[') + std::string(MAX_BODY_NESTING - 1, ']') + "}",
             {},
             Json{{"settings", std::string(MAX_BODY_NESTING - 1, '[') + std::string(MAX_BODY_NESTING - 1, ']')}},
             ""},
        Case{"brackets inside texts are no nesting",
             {settings},
             R"({"settings": ")" + std::string(100000, '[') + R"(\"{"})",
             {},
             Json{{"settings", std::string(100000, '[') + "\"{"}},
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The smallest resource that shows the registry: one handler with a documentation entry, one
// without, and POST left unregistered.
class TwoVerbs : public BackendResource {
 public:
  TwoVerbs() {
    handle(Verb::GET, &TwoVerbs::get, Json{{"tags", {"T"}}});
    // Registered without an entry, which operations() reports as a null entry instead of leaving
    // the verb out.
    handle(Verb::DELETE, &TwoVerbs::del);
  }
  // Reads the variable as text although the test supplies the number 7, which gives "got 7".
  Reply get(const Call& call) const { return {envelope("got " + call.text("id"), 4), 200}; }
  Reply del(const Call&) const { return {envelope("gone", 3), 200}; }
};

// The body keeps its keys in the order sent (an object given to a text argument reads back in that
// order); a repeated key keeps its first place with the later value, in small objects and in ones
// large enough to be indexed.
TEST(RequestBody, KeepsKeyOrderAndTheLaterOfRepeatedKeys) {
  auto request = json_request(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [1, {"q": 0, "c": 1}], "z": 4})");
  Call call(request, Json::object());
  const Json& body = call.json_body();
  // The second "z" overwrites the value 1 with 4 but stays in front of "a", and the nested objects
  // keep their order too.
  EXPECT_EQ(body.dump(), R"({"z":4,"a":{"y":2,"b":3},"m":[1,{"q":0,"c":1}]})");

  // Thirty keys in falling order, k30 to k1, so that neither sorting by name nor by number would
  // give the expected order.
  std::string big = "{";
  for (int i = 30; i > 0; --i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats a key from the middle and closes the object. The loop leaves a trailing comma, so a
  // last member has to follow for the text to be valid JSON.
  big += R"("k20": "again"})";
  auto big_request = json_request(big);
  Call big_call(big_request, Json::object());
  const Json& read = big_call.json_body();
  // The repeated key adds no member, so the size stays 30. A shorter object must stop the test
  // here, as the step to position 10 below would run past its end.
  ASSERT_EQ(read.size(), 30u);
  EXPECT_EQ(read.begin().key(), "k30");
  EXPECT_EQ(read["k20"], "again");
  // k30 is at position 0, so k20 is at position 10. Had the repeated key moved to the end, k10
  // would not be far behind and k19 would stand here.
  EXPECT_EQ(std::next(read.begin(), 10).key(), "k20");
}

// The envelope's text: the resource key first with its data as given, then the message and the
// classification; a resource key that is one of the envelope's own keys gives way to it.
TEST(Envelope, KeysInOrderWithTheDataAsGiven) {
  // Mixes an object with unsorted keys, a quote that needs escaping and a null, to show that the
  // data passes through unaltered.
  Json data = Json::array({Json{{"b", 1}, {"a", "x\"y"}}, nullptr});
  struct Case {
    Json body;
    const char* text;
  };
  // In the last two rows the resource key collides with an envelope key: the data is dropped and
  // the envelope's value takes that first place, so "classification" comes before "message" in the
  // final row.
  const Case cases[] = {
      {envelope("gone", 3), R"({"message": "gone", "classification": 3})"},
      {envelope("pairs", data, "Pairs retrieved.", 4),
       R"({"pairs": [{"b": 1, "a": "x\"y"}, null], "message": "Pairs retrieved.", "classification": 4})"},
      {envelope("count", Json(0), "", 4), R"({"count": 0, "message": "", "classification": 4})"},
      {envelope("message", data, "m", 2), R"({"message": "m", "classification": 2})"},
      {envelope("classification", data, "m", 2), R"({"classification": 2, "message": "m"})"},
  };
  // Compares with json_dumps, which puts a blank after each comma and colon, unlike the compact
  // dump() used for the request bodies above.
  for (const Case& c : cases) EXPECT_EQ(text::json_dumps(c.body), c.text);
}

TEST(BackendResource, HandlersAreFoundByVerbWithTheirEntries) {
  TwoVerbs resource;
  EXPECT_TRUE(resource.answers(Verb::GET));
  EXPECT_TRUE(resource.answers(Verb::DELETE));
  EXPECT_FALSE(resource.answers(Verb::POST));
  // The operations come in the order of registration, GET and then DELETE, and the index checks
  // below depend on it.
  auto ops = resource.operations();
  // Stops the test on a wrong count, since the checks below index the list without a bounds check.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].verb, Verb::GET);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(ops[0].entry, (Json{{"tags", {"T"}}}));
  EXPECT_TRUE(ops[1].entry.is_null());
  // Left blank because the handler reads nothing but the URL variables given to the call.
  web::Request request;
  Call call(request, Json{{"id", 7}});
  // Runs the handler found for the verb directly, without an application or a rule in between.
  Reply reply = resource.call(Verb::GET, call);
  EXPECT_EQ(reply.body, Json::parse(R"({"message": "got 7", "classification": 4})"));
  // The same variable that the handler read as text is also available as a number.
  EXPECT_EQ(call.integer("id"), 7);
  // An unknown variable is an error, not a null, so a handler that misnames one fails at once.
  EXPECT_THROW(call.var("nope"), Error);
}

}  // namespace
}  // namespace trel::resources
