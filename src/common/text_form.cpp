#include "common/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace trel::text {
namespace {

// Splits the shortest scientific form of |value| into its digits and the position of the decimal
// point relative to the first digit (the exponent + 1).
void shortest_digits(double value, std::string& digits, int& decimal_point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  digits.clear();
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  decimal_point = exponent + 1;
}

void append_utf8_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto put_u16 = [&](unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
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
        default:
          if (c < 0x20) put_u16(c); else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are shown as U+FFFD, as a lenient decoder would.
    unsigned cp = 0xFFFD;
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false; else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) { cp = 0xFFFD; len = 1; }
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
  template <typename Json>
  static void scalar(const Json& v, std::string& out) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null: out += "null"; break;
      case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
      case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
      case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
      case value_t::number_float: {
        double d = v.template get<double>();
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

template <typename Style, typename Json>
void write(const Json& v, std::string& out) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write<Style>(e, out);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      Style::key(it.key(), out);
      out += ": ";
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
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(magnitude, digits, point);
  const int n = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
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
  int exponent = point - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += buf;
  return out;
}

std::string py_repr(std::string_view value) {
  bool has_single = value.find('\'') != std::string_view::npos;
  bool has_double = value.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : value) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') { out.push_back('\\'); out.push_back(static_cast<char>(c)); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out.push_back(static_cast<char>(c));
  }
  out.push_back(quote);
  return out;
}

std::string json_dumps(const nlohmann::json& value) { return written<JsonStyle>(value); }
std::string json_dumps(const nlohmann::ordered_json& value) { return written<JsonStyle>(value); }

}  // namespace trel::text
