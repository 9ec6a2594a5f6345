/*
 * Checks each text form against exact expected strings: floats, booleans, quoted texts, whole JSON
 * values in two styles, and texts cut to a byte bound. The functions under test take a value and
 * return text, so the cases are mostly tables of input and expected output run through one loop,
 * and no state passes between tests. JSON inputs are ordered_json, because key order is part of
 * the expected text. Hex escapes spell out UTF-8 bytes, so a case shows exactly which bytes go in.
 */
#include "common/text_form.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::text {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

// The table sits on both sides of each switch of notation: 1e15 is still written out in full and
// 1e16 turns to an exponent, 0.0001 stays plain and 1e-05 does not. Exponents have at least two
// digits, whole numbers keep ".0", and negative zero keeps its sign.
TEST(TextForm, FloatsInShortestRoundTripForm) {
  const FloatCase cases[] = {
      {0.1, "0.1"},
      {5.0, "5.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.value), c.text) << c.text;
}

// 0.1f is not 0.1: widened to double it is 0.100000001490116..., and the shortest text that reads
// back as that double is expected. 0.5 is exact in both widths, so its text stays short.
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
  // A single quote inside the text switches the outer quotes to double ones, so the inner quote
  // needs no backslash.
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("a\nb"), "'a\\nb'");
}

TEST(TextForm, StrFormLeavesTextsUnquotedOnlyAtTheTop) {
  EXPECT_EQ(py_str(nlohmann::ordered_json("it's")), "it's");
  EXPECT_EQ(py_str(nlohmann::ordered_json(nullptr)), "None");
  EXPECT_EQ(py_str(nlohmann::ordered_json(true)), "True");
  EXPECT_EQ(py_str(nlohmann::ordered_json(5.0)), "5.0");
  // Inside a container the same kind of text is quoted, unlike the bare top-level "it's" above.
  // The braces build an object because each element is a pair that starts with a string.
  EXPECT_EQ(py_str(nlohmann::ordered_json{{"k", "v"}, {"n", nullptr}}), "{'k': 'v', 'n': None}");
}

TEST(TextForm, JsonWithSpacedSeparatorsAndAsciiOnly) {
  // The inner list becomes an array, since its elements are not string-led pairs. Keys must come
  // out in insertion order; a sorted object would put "list" before "name".
  nlohmann::ordered_json v = {{"name", "net"}, {"list", {1, 2.5, nullptr, true}}, {"x", 0.1}};
  EXPECT_EQ(json_dumps(v), R"({"name": "net", "list": [1, 2.5, null, true], "x": 0.1})");
  // U+1F600 lies above U+FFFF and needs a surrogate pair: less 0x10000 it is 0xF600, whose upper
  // ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
  EXPECT_EQ(json_dumps(nlohmann::ordered_json("caf\xC3\xA9 \xF0\x9F\x98\x80")), R"("caf\u00e9 \ud83d\ude00")");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json("q\"\\\n\x01")), R"("q\"\\\n\u0001")");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json(5.0)), "5.0");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json::object()), "{}");
  EXPECT_EQ(json_dumps(nlohmann::ordered_json::array()), "[]");
}

TEST(TextForm, ClippedCutsAtACharacterBoundaryAndEndsWithDots) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  // With a bound of 10 the dots take 3 bytes, so the cut falls at byte 7 and moves back if that is
  // inside a character. In "abcdef" + e the character fills bytes 6 and 7, so it goes whole and 9
  // bytes remain. Stray continuation bytes belong to no character: the cut stays at 7 and must not
  // slide back to the "a".
  const std::vector<Case> cases = {
      {"within the bound", "abcdefghij", 10, "abcdefghij"},
      {"empty", "", 10, ""},
      {"one byte over", "abcdefghijk", 10, "abcdefg..."},
      {"a two-byte character across the cut", "abcdef" + e + "xyz", 10, "abcdef..."},
      {"a two-byte character just before the cut", "abcde" + e + "wxyz", 10, "abcde" + e + "..."},
      {"a three-byte character across the cut", "abcde" + euro + "xyz", 10, "abcde..."},
      {"a four-byte character across the cut", "abcd" + face + "xyz", 10, "abcd..."},
      {"whole characters kept", e + e + e + e + e + e, 10, e + e + e + "..."},
      {"stray continuation bytes are cut where they are", "a" + std::string(12, '\x80'), 10,
       "a" + std::string(6, '\x80') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clipped(c.text, c.max), c.clipped) << c.what;
    // A cut that moves back makes the result shorter than the bound, so only the upper limit is
    // checked for all cases.
    EXPECT_LE(clipped(c.text, c.max).size(), c.max) << c.what;
  }
}

// Texts as the JSON writer escapes them, in values and in keys alike: printable ASCII (DEL too)
// as it is, the quote, the backslash and the control characters escaped, every other character as
// \uXXXX (surrogate pairs above U+FFFF), and each byte that begins no well-formed sequence as
// U+FFFD, the bytes after it read afresh.
TEST(TextForm, JsonEscapesEachKindOfCharacter) {
  // The input is a std::string because one case holds a NUL, which needs an explicit length; the
  // escaped form never contains one.
  struct Case {
    std::string text;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, digits 0123456789 and ~!@#$%^&*()_+`-={}[]|:;'<>?,./",
       "plain text, digits 0123456789 and ~!@#$%^&*()_+`-={}[]|:;'<>?,./"},
      {"\x7F", "\x7F"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"a\\\"b\"\\c", R"(a\\\"b\"\\c)"},
      {"/", "/"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x01\x07\x0B\x0E\x1B\x1F", R"(\u0001\u0007\u000b\u000e\u001b\u001f)"},
      {"line one\nline two\ttab", R"(line one\nline two\ttab)"},
      {"caf\xC3\xA9", R"(caf\u00e9)"},
      {"\xC2\x80\xDF\xBF", R"(\u0080\u07ff)"},
      {"\xE2\x82\xAC 5", R"(\u20ac 5)"},
      {"\xEF\xBF\xBF", R"(\uffff)"},
      {"\xF0\x9F\x98\x80!", R"(\ud83d\ude00!)"},
      {"\xF4\x8F\xBF\xBF", R"(\udbff\udfff)"},
      {"\x80", R"(\ufffd)"},
      {"a\xBF"
       "b",
       R"(a\ufffdb)"},
      {"\xC3", R"(\ufffd)"},
      {"\xC3"
       "A",
       R"(\ufffdA)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xF0\x9F\x98"
       "x",
       R"(\ufffd\ufffd\ufffdx)"},
      {"\xF8\xFF", R"(\ufffd\ufffd)"},
      {"\xC0\x80", R"(\ufffd\ufffd)"},  // an overlong form is no character
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // nor is an encoded surrogate
      {"\xED\xBF\xBFz", R"(\ufffd\ufffd\ufffdz)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // nor anything above U+10FFFF
      {"\xF5\x80", R"(\ufffd\ufffd)"},
      {"ok \xC3\xA9\"\xFF\n end", R"(ok \u00e9\"\ufffd\n end)"},
  };
  // Built by appending (a literal + string concatenation trips a false -Wrestrict of GCC 12).
  auto quoted = [](std::string_view inner, std::string_view before = "", std::string_view after = "") {
    std::string out(before);
    out.push_back('"');
    out.append(inner).push_back('"');
    return out.append(after);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_dumps(nlohmann::ordered_json(c.text)), quoted(c.escaped)) << c.text;
    // Each text is also used as a key, so that keys and values are held to the same escaping; a
    // lone quote must give {"\"": 1}.
    nlohmann::ordered_json keyed = nlohmann::ordered_json::object();
    keyed[c.text] = 1;
    EXPECT_EQ(json_dumps(keyed), quoted(c.escaped, "{", ": 1}")) << c.text;
  }
  // Long runs of plain bytes between the escapes are kept whole.
  std::string long_text;
  std::string long_escaped;
  // Every seventh piece ends in three characters to escape, so runs of 126 to 140 plain bytes lie
  // between them. The last escape comes at 994, which leaves a plain tail that must be written out
  // too.
  for (int i = 0; i < 1000; ++i) {
    long_text += "some plain bytes " + std::to_string(i) + (i % 7 == 0 ? "\"\xC3\xA9\n" : "");
    long_escaped += "some plain bytes " + std::to_string(i) + (i % 7 == 0 ? "\\\"\\u00e9\\n" : "");
  }
  EXPECT_EQ(json_dumps(nlohmann::ordered_json(long_text)), quoted(long_escaped));
  // One character to escape at each place of a longer run of plain bytes.
  const std::pair<std::string, std::string> specials[] = {{"\"", R"(\")"},           {"\\", R"(\\)"},
                                                          {"\n", R"(\n)"},           {"\x1F", R"(\u001f)"},
                                                          {"\xC3\xA9", R"(\u00e9)"}, {"\xFF", R"(\ufffd)"},
                                                          {"\x7F", "\x7F"},          {" ", " "}};
  for (const auto& [special, escaped] : specials) {
    // The special character moves from the first place to the last, with 20 plain letters around
    // it, so a scan that handled several bytes at once would meet it at each offset. DEL and the
    // space are the counterexamples that must pass unchanged.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      EXPECT_EQ(json_dumps(nlohmann::ordered_json(text)),
                quoted(std::string(at, 'a') + escaped + std::string(20 - at, 'b')))
          << text;
    }
  }
}

TEST(TextForm, LiteralsOfJsonValues) {
  auto v = nlohmann::ordered_json::parse(R"({"s": "it's", "n": -3, "f": 5.0, "b": [true, false, null], "m": {}})");
  EXPECT_EQ(py_literal(v), R"({'s': "it's", 'n': -3, 'f': 5.0, 'b': [True, False, None], 'm': {}})");
  // Unlike py_str, the literal form quotes a text at the top level too.
  EXPECT_EQ(py_literal(nlohmann::ordered_json("x")), "'x'");
  EXPECT_EQ(py_literal(nlohmann::ordered_json::array()), "[]");
}

}  // namespace
}  // namespace trel::text
