// The text forms of values that leave the service: JSON on the store's channels, values written to
// store keys, settings texts and debug texts. The network programs and the front end parse them and
// engineers read them, so every caller writes them through this one module:
//   - "None", "True"/"False";
//   - floats in their shortest round-trip form with ".0" for whole numbers and exponent form below
//     1e-4 and from 1e16 ("0.1", "5.0", "1e-05", "1e+16"); a 32-bit float is shown widened;
//   - JSON text with ", " and ": " separators and every non-ASCII character escaped;
//   - and the reader of literal texts (settings texts, pair elements), the inverse of py_literal.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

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

// `text` itself when it has at most `max_bytes` bytes; else its longest head that ends on a UTF-8
// character boundary and leaves room for "...", followed by "..." (at most `max_bytes` bytes in
// all, for `max_bytes` >= 3). Bytes that are not UTF-8 are cut like single characters. What every
// client value echoed in a message and every stored notification is cut to (the bound of the
// service's messages is models::clipped_text's).
std::string clipped(std::string_view text, std::size_t max_bytes);

// Fills an order-keeping JSON object member by member in time linear in the members, for the
// readers of client texts (the library's operator[] looks each key up among the keys so far,
// which is quadratic in their number). A key set again keeps its first place and takes the later
// value, as operator[] gives; keys are found through an index once the object has more than a few.
// The object must be empty when the builder is made and is changed only through it while the
// builder lives. One thread at a time.
class OrderedObjectBuilder {
 public:
  explicit OrderedObjectBuilder(nlohmann::ordered_json& object);
  // Sets `key` to `value` and answers the place of the stored value, which stays put until the
  // next set().
  nlohmann::ordered_json& set(std::string key, nlohmann::ordered_json value);
  // Sets each member of the object `members` in turn, as ordered_json::update does.
  void update(nlohmann::ordered_json members);

 private:
  static constexpr std::size_t INDEX_FROM = 8;
  // The object's members: the ordered object is a vector of pairs, appended to directly.
  std::vector<nlohmann::ordered_json::object_t::value_type>& members_;
  std::unordered_map<std::string, std::size_t> index_;  // key to position, once there are INDEX_FROM
};

// A text that read_literal refused: malformed, nested too deeply or too long. Its message says
// where and why; it is a client's mistake (BadRequest).
class LiteralError : public BadRequest {
 public:
  using BadRequest::BadRequest;
};

// The default bounds of a literal: far beyond any settings text or pair element, and low enough
// that the recursive reader's stack and the value it builds stay small. (The common layer reads
// no settings; a caller that needs other bounds passes its own LiteralLimits.)
inline constexpr std::size_t MAX_LITERAL_DEPTH = 100;
inline constexpr std::size_t MAX_LITERAL_BYTES = 1 << 20;

// The bounds of one read_literal call.
struct LiteralLimits {
  std::size_t max_depth = MAX_LITERAL_DEPTH;  // nesting of maps, lists, tuples and brackets
  std::size_t max_size = MAX_LITERAL_BYTES;   // length of the text in bytes
};

// Reads a text that holds exactly one literal value, as py_literal writes them and as clients
// type them: maps {k: v, ...} (trailing comma allowed; a key written twice keeps its first place
// and its last value), lists [...], tuples (a,) (read as lists), texts in single or double quotes
// with the escapes \\ \' \" \n \t \r \a \b \f \v, octal, \xHH, \uHHHH and \UHHHHHHHH (an unknown
// escape keeps its backslash), integers (within 64 bits), decimals (2.5, 1e3, .5), one sign
// before a number, True, False and None. White space may stand around and between the parts, line
// breaks only inside brackets. A map key that is not a text is kept as its py_str text (1 -> "1");
// a list or map as a key is refused. Builds values only: nothing is evaluated or looked up.
// Throws LiteralError for anything else (sets, calls, names, operators, several literals, texts
// that are not UTF-8, lone surrogates). Thread-safe.
nlohmann::ordered_json read_literal(std::string_view text, const LiteralLimits& limits = {});

}  // namespace trel::text
