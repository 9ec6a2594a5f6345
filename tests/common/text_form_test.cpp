#include "common/text_form.h"

#include <limits>

#include <gtest/gtest.h>

namespace trel::text {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(TextForm, FloatsInShortestRoundTripForm) {
  const FloatCase cases[] = {
      {0.1, "0.1"},         {5.0, "5.0"},           {1e-05, "1e-05"},       {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"}, {-2.5, "-2.5"},
      {0.0, "0.0"},         {-0.0, "-0.0"},         {123456.789, "123456.789"}, {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "inf"}, {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {1.0 / 3.0, "0.3333333333333333"}, {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.value), c.text) << c.text;
}

TEST(TextForm, Float32ShowsItsWidenedDouble) {
  EXPECT_EQ(py_float32(0.1f), "0.10000000149011612");
  EXPECT_EQ(py_float32(0.5f), "0.5");
}

TEST(TextForm, NoneAndBooleans) {
  EXPECT_EQ(NONE, "None");
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_bool(false), "False");
}

TEST(TextForm, Repr) {
  EXPECT_EQ(py_repr("abc"), "'abc'");
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("a\nb"), "'a\\nb'");
}

TEST(TextForm, StrFormLeavesTextsUnquotedOnlyAtTheTop) {
  EXPECT_EQ(py_str(nlohmann::ordered_json("it's")), "it's");
  EXPECT_EQ(py_str(nlohmann::ordered_json(nullptr)), "None");
  EXPECT_EQ(py_str(nlohmann::ordered_json(true)), "True");
  EXPECT_EQ(py_str(nlohmann::ordered_json(5.0)), "5.0");
  EXPECT_EQ(py_str(nlohmann::ordered_json{{"k", "v"}, {"n", nullptr}}), "{'k': 'v', 'n': None}");
}

TEST(TextForm, JsonWithSpacedSeparatorsAndAsciiOnly) {
  nlohmann::ordered_json v = {{"name", "net"}, {"list", {1, 2.5, nullptr, true}}, {"x", 0.1}};
  EXPECT_EQ(json_dumps(v), R"({"name": "net", "list": [1, 2.5, null, true], "x": 0.1})");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json("caf\xC3\xA9 \xF0\x9F\x98\x80")), R"("caf\u00e9 \ud83d\ude00")");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json("q\"\\\n\x01")), R"("q\"\\\n\u0001")");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json(5.0)), "5.0");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json::object()), "{}");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json::array()), "[]");
}

TEST(TextForm, LiteralsOfJsonValues) {
  auto v = nlohmann::ordered_json::parse(R"({"s": "it's", "n": -3, "f": 5.0, "b": [true, false, null], "m": {}})");
  EXPECT_EQ(py_literal(v), R"({'s': "it's", 'n': -3, 'f': 5.0, 'b': [True, False, None], 'm': {}})");
  EXPECT_EQ(py_literal(nlohmann::ordered_json("x")), "'x'");
  EXPECT_EQ(py_literal(nlohmann::ordered_json::array()), "[]");
}

}  // namespace
}  // namespace trel::text
