// The literal reader of text forms: a table of texts that read as the value of a JSON text, a
// table of texts that are refused, the depth and size bounds, and the round trip through
// py_literal of every value of the first table.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text_form.h"

namespace trel::text {
namespace {

using Json = nlohmann::ordered_json;

struct Valid {
  std::string literal;
  std::string json;  // the same value as JSON text
};

const std::vector<Valid> kValid = {
    {"{'serial_number_1': '01:01:0101', 'serial_number_2': '01:01:0103', 'type': 'blacklist'}",
     R"({"serial_number_1": "01:01:0101", "serial_number_2": "01:01:0103", "type": "blacklist"})"},
    {R"({"serial_number_1": "01:01:0101", "type": "twr"})", R"({"serial_number_1": "01:01:0101", "type": "twr"})"},
    {"{}", "{}"},
    {"  { 'a' : 1 , }  ", R"({"a": 1})"},
    {"{'a': 1, 'b': 2, 'a': 3}", R"({"a": 3, "b": 2})"},
    // Past eight keys a map finds its keys through an index: a repeat still keeps the first place.
    {"{'k0': 0, 'k1': 1, 'k2': 2, 'k3': 3, 'k4': 4, 'k5': 5, 'k6': 6, 'k7': 7, 'k8': 8, 'k1': 'x', 'k7': 'y', 'k9': 9, "
     "'k8': 'z', 'k0': 'w'}",
     R"({"k0": "w", "k1": "x", "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": "y", "k8": "z", "k9": 9})"},
    {"{'a': {'b': [1, (2, 3), ()]}}", R"({"a": {"b": [1, [2, 3], []]}})"},
    {"{1: 'x', True: 'y', None: 'z'}", R"({"1": "x", "True": "y", "None": "z"})"},
    {"[1, 2,]", "[1, 2]"},
    {"[]", "[]"},
    {"(1,)", "[1]"},
    {"(1)", "1"},
    {"((['a']))", R"(["a"])"},
    {"{'k': [\n  1,\n  2\n]}", R"({"k": [1, 2]})"},
    {"\n{'k': 1}\n", R"({"k": 1})"},
    {"True", "true"},
    {"False", "false"},
    {"None", "null"},
    {"{'t': True, 'f': False, 'n': None}", R"({"t": true, "f": false, "n": null})"},
    {"0", "0"},
    {"000", "0"},
    {"-5", "-5"},
    {"+ 7", "7"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"18446744073709551615", "18446744073709551615"},
    {"2.5", "2.5"},
    {"1e3", "1000.0"},
    {"-1.5E-3", "-0.0015"},
    {".5", "0.5"},
    {"5.", "5.0"},
    {"0.1", "0.1"},
    {"\"it's\"", R"("it's")"},
    {R"('a\'b\"c\\d')", R"("a'b\"c\\d")"},
    {R"('\n\t\r')", R"("\n\t\r")"},
    {R"('\x41\u00e9\U0001F600')", "\"A\u00e9\U0001F600\""},
    {R"('\101')", R"("A")"},
    {R"('a\/b')", R"("a\\/b")"},
    {"'caf\xc3\xa9'", "\"caf\xc3\xa9\""},
    {"''", R"("")"},
    {"'97500'", R"("97500")"},
};

TEST(LiteralReader, ValidTextsReadAsTheirJsonValue) {
  for (const Valid& c : kValid) {
    SCOPED_TRACE(c.literal);
    Json expected = Json::parse(c.json);
    Json read = read_literal(c.literal);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read.dump(), expected.dump());  // key order and number kinds too
  }
}

TEST(LiteralReader, ValuesWrittenByPyLiteralReadBack) {
  for (const Valid& c : kValid) {
    SCOPED_TRACE(c.literal);
    Json value = Json::parse(c.json);
    EXPECT_EQ(read_literal(py_literal(value)).dump(), value.dump());
  }
  Json nested = Json::parse(R"({"k": "quote ' and \" and \\", "ctl": "\u0001\u007f", "list": [1.25, -3, null, true]})");
  EXPECT_EQ(read_literal(py_literal(nested)), nested);
}

TEST(LiteralReader, MalformedTextsAreRefused) {
  const std::vector<std::string> invalid = {
      "",
      "   ",
      "{'a': true}",
      "{'a': false}",
      "{'a': null}",
      "{\"a\": 1, \"b\": null}",
      "{'a' 1}",
      "{'a': 1",
      "{'a': 1,,}",
      "[1, 2",
      "[1 2]",
      "{[1]: 2}",
      "{{}: 2}",
      "{1, 2}",
      "1 2",
      "{'a': 1} {'b': 2}",
      "'a' 'b'",
      "1 +\n 2",
      "-\n1",
      "'a\nb'",
      "'unterminated",
      "'\\x4'",
      "'\\ud800'",
      "'\\U00110000'",
      "abc",
      "true",
      "__import__('os')",
      "len([1])",
      "1 + 2",
      "--1",
      "-+1",
      "[1][0]",
      "1j",
      "01",
      "1_000",
      "0x10",
      "1e",
      "1e999",
      "18446744073709551616",
      "-9223372036854775809",
      ".",
      "...",
      "'\xff'",
      "'\xc3'",
      "'\xed\xa0\x80'",
      "b'bytes'",
      "{'a': 1}#",
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_literal(text), LiteralError);
  }
}

TEST(LiteralReader, DepthAndSizeAreBounded) {
  LiteralLimits limits{.max_depth = 4, .max_size = 32};
  EXPECT_EQ(read_literal("[[[[1]]]]", limits), Json::parse("[[[[1]]]]"));
  EXPECT_THROW(read_literal("[[[[[1]]]]]", limits), LiteralError);
  EXPECT_THROW(read_literal("((((((1))))))", limits), LiteralError);
  EXPECT_THROW(read_literal("'" + std::string(40, 'a') + "'", limits), LiteralError);
  // The default bounds: a hundred levels, a mebibyte.
  EXPECT_NO_THROW(read_literal(std::string(100, '[') + std::string(100, ']')));
  EXPECT_THROW(read_literal(std::string(100000, '[') + std::string(100000, ']')), LiteralError);
  EXPECT_THROW(read_literal("'" + std::string(2 << 20, 'a') + "'"), LiteralError);
  // A refusal is a client's mistake.
  EXPECT_THROW(read_literal("{"), BadRequest);
}

}  // namespace
}  // namespace trel::text
