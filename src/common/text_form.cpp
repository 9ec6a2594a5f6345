/*
 * Turns JSON values into text in two notations, and reads literals into values. json_dumps and
 * py_literal share one recursive walk, write, which asks a style type for scalars and keys; py_str
 * uses it too, but gives a bare string or binary value as its own bytes. In the other direction,
 * read_literal runs a LiteralReader, which descends through the text once and fills maps through
 * OrderedObjectBuilder, so key order survives and a repeated key keeps its first place with its
 * last value. Finite floats are spelled by py_float in both notations.
 */
#include "common/text_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/utf8.h"

namespace trel::text {
namespace {

// Splits the shortest scientific form of |value| into its digits and the position of the decimal
// point relative to the first digit (the exponent + 1).
void shortest_digits(double value, std::string& digits, int& decimal_point) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1500.0 gives "1.5e+03", so digits "15", exponent 3 and decimal_point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars refuses a leading plus sign, so it is stepped over; a minus sign is left to it.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  digits.clear();
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  decimal_point = exponent + 1;
}

// The bytes a JSON text holds as they are: printable ASCII (DEL too) but the quote and the backslash.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// True when none of the eight bytes at p needs escaping. Per byte b of the word: b - 0x20 borrows
// into bit 7 for b < 0x20 (with ~b: only for b < 0x80), b itself has bit 7 from 0x80, and b ^ '"'
// and b ^ '\\' are zero for the quote and the backslash; the test says whether any byte is such.
bool plain_word(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Subtracting 1 borrows into bit 7 of a zero byte, and ~x rules out bytes that had the bit
  // already. The borrow can also mark the byte above a zero one, which does not change the yes or
  // no that is asked for.
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return (control | (w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// Writes s escaped: runs of plain bytes are appended whole, everything else one character at a time.
void append_utf8_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto put_u16 = [&out](unsigned cp) {
    const char escaped[6] = {'\\',         'u', hex[(cp >> 12) & 0xF], hex[(cp >> 8) & 0xF], hex[(cp >> 4) & 0xF],
                             hex[cp & 0xF]};
    out.append(escaped, sizeof escaped);
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    // Eight bytes at a time while none of them needs escaping, then byte by byte.
    while (run + 8 <= n && plain_word(s.data() + run)) run += 8;
    while (run < n && kPlainJsonByte[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: put_u16(c);  // the other control characters
      }
      ++i;
      continue;
    }
    // One well-formed UTF-8 sequence (shortest form, no surrogate, at most U+10FFFF) gives its
    // character; a byte that begins none is shown as U+FFFD, as a lenient decoder would, and the
    // bytes after it are read afresh.
    std::size_t bad = 0;
    std::size_t len = utf8::sequence_length(s.substr(i), bad);
    unsigned cp = 0xFFFD;
    if (len == 0) {
      len = 1;
    } else {
      // Indexed by sequence length: the lead byte carries 5, 4 or 3 bits of the character for 2, 3
      // or 4 bytes, and each byte after it adds 6. The bytes 0xC3 0xA9 give 3 * 64 + 41 = 233,
      // U+00E9.
      static constexpr unsigned kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
      cp = c & kLeadBits[len];
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u16(0xD800 + (cp >> 10));
      put_u16(0xDC00 + (cp & 0x3FF));
    } else {
      put_u16(cp);
    }
    i += len;
  }
}

// The two text forms differ only in how they write scalars and keys; the walk over lists and maps
// (", " between elements, ": " after keys, the value's key order) is one.
struct JsonStyle {
  // Takes the types that write does not walk into. A binary value has no text in this notation and
  // becomes null.
  template <typename Json>
  static void scalar(const Json& v, std::string& out) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null: out.append("null", 4); break;
      case value_t::boolean:
        if (v.template get<bool>()) out.append("true", 4);
        else out.append("false", 5);
        break;
      case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
      case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
      case value_t::number_float: {
        double d = v.template get<double>();
        // The JSON standard has no such numbers; these bare words are an extension that a strict
        // parser refuses.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += py_float(d);
        break;
      }
      case value_t::string: key(v.template get_ref<const std::string&>(), out); break;
      default: out += "null"; break;
    }
  }
  static void key(const std::string& k, std::string& out) {
    out.push_back('"');
    append_utf8_escaped(out, k);
    out.push_back('"');
  }
};

struct LiteralStyle {
  // Floats go straight to py_float, so NaN and the infinities come out as nan, inf and -inf,
  // unlike in JsonStyle. A binary value becomes NONE.
  template <typename Json>
  static void scalar(const Json& v, std::string& out) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null: out += NONE; break;
      case value_t::boolean: out += py_bool(v.template get<bool>()); break;
      case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
      case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
      case value_t::number_float: out += py_float(v.template get<double>()); break;
      case value_t::string: out += py_repr(v.template get_ref<const std::string&>()); break;
      default: out += NONE; break;
    }
  }
  static void key(const std::string& k, std::string& out) { out += py_repr(k); }
};

// The iteration of `Json` fixes the key order: sorted for json, insertion order for ordered_json.
// The recursion is as deep as the value is nested, with no limit of its own. A discarded value
// writes nothing.
template <typename Style, typename Json>
void write(const Json& v, std::string& out) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ", 2);
      first = false;
      write<Style>(e, out);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.append(", ", 2);
      first = false;
      Style::key(it.key(), out);
      out.append(": ", 2);
      write<Style>(it.value(), out);
    }
    out.push_back('}');
  } else if (!v.is_discarded()) {
    Style::scalar(v, out);
  }
}

template <typename Style, typename Json>
std::string written(const Json& v) {
  std::string out;
  write<Style>(v, out);
  return out;
}

template <typename Json>
std::string str_form(const Json& v) {
  // Only an outermost string is bare: the text ab gives ab, but a list holding it gives ['ab'].
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return written<LiteralStyle>(v);
}

}  // namespace

std::string py_literal(const nlohmann::json& value) { return written<LiteralStyle>(value); }
std::string py_literal(const nlohmann::ordered_json& value) { return written<LiteralStyle>(value); }
std::string py_str(const nlohmann::json& value) { return str_form(value); }
std::string py_str(const nlohmann::ordered_json& value) { return str_form(value); }

std::string py_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  // signbit rather than a comparison with 0, so that negative zero gives -0.0.
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(magnitude, digits, point);
  const int n = static_cast<int>(digits.size());
  // Plain notation runs from 0.0001 up to, but not including, 1e16. 0.0001 has point -3 and stays
  // plain; 0.00001 has point -4 and gives 1e-05; 1e16 has point 17 and gives 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      // Digits "25" with point -1 stand for 0.025: one zero goes in after "0.".
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      // Digits "15" with point 4 give 1500.0: zeros fill up to the point, and ".0" marks the
      // result as a float.
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  // The scientific form has one digit before the point, hence point - 1. %02d pads to two digits
  // but does not cut, so 1e100 gives 1e+100.
  int exponent = point - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += buf;
  return out;
}

std::string py_repr(std::string_view value) {
  bool has_single = value.find('\'') != std::string_view::npos;
  bool has_double = value.find('"') != std::string_view::npos;
  // Double quotes only when they save escaping: it's gives "it's". A text with both kinds gets
  // single quotes, and its inner single quotes are escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : value) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      // The other ASCII control characters become two hex digits, so 0x01 gives \x01. Bytes from
      // 0x80 up are copied as they are, which keeps UTF-8 text intact.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out.push_back(static_cast<char>(c));
  }
  out.push_back(quote);
  return out;
}

// Text that fits is returned unchanged; otherwise the dots count against `max_bytes`: "abcdefgh"
// at 6 gives "abc...". A limit of 3 or less leaves only the dots of a longer text.
std::string clipped(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view ELLIPSIS = "...";
  std::size_t cut = max_bytes > ELLIPSIS.size() ? max_bytes - ELLIPSIS.size() : 0;
  // Back off over continuation bytes (10xxxxxx) so that no character is split; a run longer than a
  // UTF-8 sequence can hold is no character, and is cut where it is.
  std::size_t back = cut;
  while (back > 0 && cut - back < 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  // text[back] now begins a character, unless the search gave up. With a 3-byte character at
  // position 4 and a cut at 6, back moves to 4 and the whole character is left out.
  if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) cut = back;
  std::string out;
  out.reserve(cut + ELLIPSIS.size());
  out.append(text.substr(0, cut));
  out.append(ELLIPSIS);
  return out;
}

// `object` must hold an object, as get_ref throws for another type, and must outlive the builder.
OrderedObjectBuilder::OrderedObjectBuilder(nlohmann::ordered_json& object)
    : members_(object.get_ref<nlohmann::ordered_json::object_t&>()) {}

// Replaces the value of a known key in place, or appends a new member. Small objects are searched
// in order; from INDEX_FROM members on, index_ maps each key to its position. The reference
// returned may dangle after the next new key, since the members lie in a vector.
nlohmann::ordered_json& OrderedObjectBuilder::set(std::string key, nlohmann::ordered_json value) {
  if (members_.size() < INDEX_FROM) {
    for (auto& member : members_) {
      if (member.first == key) return member.second = std::move(value);
    }
  } else if (auto found = index_.find(key); found != index_.end()) {
    return members_[found->second].second = std::move(value);
  }
  members_.emplace_back(std::move(key), std::move(value));
  // On reaching INDEX_FROM the whole list is indexed once, and from then on each new member adds
  // itself. An object must therefore come to the builder with fewer members than that, or its
  // earlier keys are not found. Positions are kept rather than pointers, because growth moves the
  // members.
  if (members_.size() == INDEX_FROM) {
    for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
  } else if (members_.size() > INDEX_FROM) {
    index_.emplace(members_.back().first, members_.size() - 1);
  }
  return members_.back().second;
}

void OrderedObjectBuilder::update(nlohmann::ordered_json members) {
  for (auto& [key, value] : members.get_ref<nlohmann::ordered_json::object_t&>()) set(key, std::move(value));
}

std::string json_dumps(const nlohmann::json& value) { return written<JsonStyle>(value); }
std::string json_dumps(const nlohmann::ordered_json& value) { return written<JsonStyle>(value); }

}  // namespace trel::text

// ---- The literal reader ----

namespace trel::text {
namespace {

using Literal = nlohmann::ordered_json;

// A recursive-descent reader over one text. `depth_` counts the brackets open around the current
// position: it bounds the recursion and tells whether a line break may stand there.
class LiteralReader {
 public:
  // Refers to the caller's text and limits, so both must outlive the reader. pos_ and depth_ are
  // not reset, so one reader serves one text.
  LiteralReader(std::string_view text, const LiteralLimits& limits) : text_(text), limits_(limits) {}

  Literal read_all() {
    if (text_.size() > limits_.max_size) {
      throw LiteralError("the literal is longer than " + std::to_string(limits_.max_size) + " bytes");
    }
    skip_blanks(true);
    if (at_end()) fail("no literal");
    Literal value = read_value();
    skip_blanks(true);
    if (!at_end()) fail("more than one literal");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw LiteralError("malformed literal: " + why + " at position " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL at the end matches no digit, sign or bracket, so the loops that use peek need no end
  // check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Skips blanks and, inside brackets (or before and after the whole literal), line breaks.
  void skip_blanks(bool outermost = false) {
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        if (depth_ == 0 && !outermost) fail("a line break outside brackets");
        ++pos_;
      } else {
        break;
      }
    }
  }

  void expect(char c) {
    skip_blanks();
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  // Runs `body` one bracket deeper.
  template <typename F>
  Literal nested(F body) {
    // Checked on the way in, so the recursion stays bounded by max_depth. A throw leaves depth_
    // raised, which does not matter because the reader is given up with it.
    if (++depth_ > limits_.max_depth) {
      throw LiteralError("the literal is nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    }
    Literal value = body();
    --depth_;
    return value;
  }

  Literal read_value() {
    skip_blanks();
    char c = peek();
    switch (c) {
      // The opening bracket is consumed here; read_map and read_sequence start behind it and
      // consume the closing one.
      case '{': ++pos_; return nested([this] { return read_map(); });
      case '[': ++pos_; return nested([this] { return read_sequence(']', false); });
      case '(': ++pos_; return nested([this] { return read_sequence(')', true); });
      case '\'':
      case '"': return read_text();
      default: break;
    }
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return read_number();
    if (is_name_start(c)) return read_word();
    if (at_end()) fail("a value expected");
    fail("unexpected character");
  }

  Literal read_map() {
    Literal map = Literal::object();
    OrderedObjectBuilder members(map);
    skip_blanks();
    // A comma may stand before the closing bracket, so {'a': 1,} is accepted, while {,} fails in
    // read_value. A text that ends early fails either there or at the check for ',' or '}' below.
    while (peek() != '}') {
      std::size_t key_at = pos_;
      Literal key = read_value();
      if (key.is_object() || key.is_array()) {
        pos_ = key_at;
        fail("a list or map as a key");
      }
      expect(':');
      Literal value = read_value();
      // Members have string keys, so a number or word used as a key takes its text form: {1: 'a',
      // '1': 'b'} gives one member "1" with the value b.
      members.set(key.is_string() ? std::move(key.get_ref<std::string&>()) : py_str(key), std::move(value));
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
        skip_blanks();
      } else if (peek() != '}') {
        fail("',' or '}' expected");
      }
    }
    ++pos_;
    return map;
  }

  // A list "[a, b]" or a tuple "(a, b)"; "(a)" is a value in brackets, "(a,)" a tuple of one.
  Literal read_sequence(char close, bool parenthesis) {
    Literal list = Literal::array();
    bool comma_seen = false;
    skip_blanks();
    while (peek() != close) {
      list.push_back(read_value());
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
        comma_seen = true;
        skip_blanks();
      } else if (peek() != close) {
        fail(std::string("',' or '") + close + "' expected");
      }
    }
    ++pos_;
    // Only the comma tells the two apart. An empty pair has size 0 and stays an empty list, and
    // tuples and lists both come out as arrays.
    if (parenthesis && list.size() == 1 && !comma_seen) return std::move(list[0]);
    return list;
  }

  static bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

  Literal read_word() {
    std::size_t start = pos_;
    while (!at_end() && is_name_char(text_[pos_])) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    if (word == "True") return true;
    if (word == "False") return false;
    if (word == "None") return nullptr;
    pos_ = start;
    fail("a name (only True, False and None are values)");
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Literal read_number() {
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
      // Blanks may stand between the sign and the digits: "- 5" is -5.
      skip_blanks();
      if (peek() == '+' || peek() == '-') fail("more than one sign");
    }
    std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    std::size_t int_digits = pos_ - start;
    bool decimal = false;
    if (peek() == '.') {
      decimal = true;
      ++pos_;
      std::size_t fraction_start = pos_;
      while (is_digit(peek())) ++pos_;
      // Digits may be absent on one side of the point but not on both: 1. and .5 are decimals, a
      // lone point is refused.
      if (int_digits == 0 && pos_ == fraction_start) fail("a number expected");
    } else if (int_digits == 0) {
      fail("a number expected");
    }
    if (peek() == 'e' || peek() == 'E') {
      decimal = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      std::size_t exponent_start = pos_;
      while (is_digit(peek())) ++pos_;
      if (pos_ == exponent_start) fail("an exponent expected");
    }
    // Refuses 0x10 and 12ab at the letter instead of reading only the digits before it.
    if (is_name_char(peek())) fail("a number followed by a letter");
    std::string digits(text_.substr(start, pos_ - start));
    if (decimal) {
      double value = std::strtod(digits.c_str(), nullptr);
      // strtod gives infinity for 1e999, which is refused here.
      if (!std::isfinite(value)) fail("a decimal beyond the range of a double");
      return negative ? -value : value;
    }
    // 007 is refused, while 0 and 000 pass.
    if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
      fail("an integer with a leading zero");
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) fail("an integer beyond 64 bits");
    if (!negative) {
      // Signed where it fits; only values from 9223372036854775808 up are kept unsigned.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(magnitude);
      return magnitude;
    }
    // The negative range reaches one further than the positive one: 9223372036854775808 with a
    // minus sign is INT64_MIN. That magnitude does not fit an int64_t before negation, so the
    // result is chosen by name.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) fail("an integer beyond 64 bits");
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }

  // append_code_point has already refused surrogates and values above 0x10FFFF. 0xE9 gives the
  // bytes 0xC3 0xA9: its upper bits are 3 and its low six bits 0x29.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Takes exactly `count` digits, so \x41b gives the letter A followed by b, and \x4 before the
  // closing quote fails.
  std::uint32_t read_hex(int count) {
    std::uint32_t cp = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      int digit = is_digit(c)              ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) fail("a truncated \\x, \\u or \\U escape");
      cp = cp * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return cp;
  }

  // Copies one UTF-8 sequence of the text into `out`; refuses bytes that are not UTF-8.
  void copy_utf8(std::string& out) {
    std::size_t bad = 0;
    const std::size_t len = utf8::sequence_length(text_.substr(pos_), bad);
    if (len == 0) fail("a text that is not UTF-8");
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }

  Literal read_text() {
    const char quote = text_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail("an unterminated text");
      char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\n' || c == '\r') fail("a line break inside a text");
      if (c != '\\') {
        copy_utf8(out);
        continue;
      }
      ++pos_;
      if (at_end()) fail("an unterminated text");
      char e = text_[pos_++];
      switch (e) {
        case '\n': break;  // a continued line
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case 'x': append_code_point(out, read_hex(2)); break;
        case 'u': append_code_point(out, read_hex(4)); break;
        case 'U': append_code_point(out, read_hex(8)); break;
        default:
          // Octal, one to three digits: \101 gives 64 + 1 = 65, the letter A.
          if (e >= '0' && e <= '7') {
            std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
              cp = cp * 8 + static_cast<std::uint32_t>(text_[pos_++] - '0');
            append_code_point(out, cp);
          } else {
            // An unknown escape stays as it is written (a backslash before a slash stays).
            out.push_back('\\');
            // Steps back to the character after the backslash, so that the next turn copies it
            // whole even if it takes several UTF-8 bytes.
            --pos_;
          }
      }
    }
    // Looks past the blanks without moving pos_, so that 'a' 'b' gets a message of its own.
    // Outside brackets the search stops at a line break, and read_all then reports more than one
    // literal.
    std::size_t next = pos_;
    while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t' || text_[next] == '\f' ||
                                   (depth_ > 0 && (text_[next] == '\n' || text_[next] == '\r')))) {
      ++next;
    }
    if (next < text_.size() && (text_[next] == '\'' || text_[next] == '"')) fail("texts written next to each other");
    return out;
  }

  void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("an escape that names no character");
    append_utf8(out, cp);
  }

  std::string_view text_;
  const LiteralLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

nlohmann::ordered_json read_literal(std::string_view text, const LiteralLimits& limits) {
  return LiteralReader(text, limits).read_all();
}

}  // namespace trel::text
