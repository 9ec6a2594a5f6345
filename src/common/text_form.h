// Text forms that peers read: the network programs, the front end and engineers reading debug texts
// all expect the forms the original tooling produced. One place owns them:
//   - "None", "True"/"False";
//   - floats in their shortest round-trip form with ".0" for whole numbers and exponent form below
//     1e-4 and from 1e16 ("0.1", "5.0", "1e-05", "1e+16"); a 32-bit float is shown widened;
//   - JSON text with ", " and ": " separators and every non-ASCII character escaped.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trel::text {

inline constexpr std::string_view NONE = "None";

// "True" or "False".
inline std::string_view py_bool(bool value) { return value ? "True" : "False"; }

// Shortest round-trip text of a double ("0.1", "5.0", "1e-05", "1e+16", "-0.0", "inf", "nan").
std::string py_float(double value);

// A 32-bit float shown as the double it widens to (0.1f gives "0.10000000149011612").
inline std::string py_float32(float value) { return py_float(static_cast<double>(value)); }

// The quoted form of a text as an interactive shell would echo it ('abc', "it's").
std::string py_repr(std::string_view value);

// The literal text of a JSON value as an interactive shell would print it: texts quoted as by
// py_repr, true/false/null as True/False/None, floats as py_float, lists "[1, 'a']", maps
// "{'k': 1}" in the value's key order. Read back by a literal reader it gives the same value.
std::string py_literal(const nlohmann::json& value);
std::string py_literal(const nlohmann::ordered_json& value);

// The plain text form of a JSON value: a text unchanged, binary bytes as they are, anything else
// as py_literal ("None", "True", "5.0", "{'k': 'v'}").
std::string py_str(const nlohmann::json& value);
std::string py_str(const nlohmann::ordered_json& value);

// JSON text with ", " and ": " separators, non-ASCII escaped as \uXXXX (surrogate pairs above
// U+FFFF), floats in the py_float form, NaN and Infinity spelled as such.
std::string json_dumps(const nlohmann::json& value);
std::string json_dumps(const nlohmann::ordered_json& value);

}  // namespace trel::text
