// The bytes of a reply and the service's Request of a parsed message (see http_wire.h).
#include "server/internal/http_wire.h"

#include <strings.h>

#include <boost/beast/core.hpp>

namespace trel::web {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr beast::string_view kFormType = "application/x-www-form-urlencoded";

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Header fields that the transport writes itself from the reply's framing.
bool is_framing_field(std::string_view name) {
  // The lengths are compared first, so a longer name that merely starts with "Connection" is not a
  // match, and strncasecmp stays within both views, which need not end in a null.
  auto same = [name](std::string_view other) {
    return name.size() == other.size() && ::strncasecmp(name.data(), other.data(), name.size()) == 0;
  };
  return same("Content-Length") || same("Transfer-Encoding") || same("Connection");
}

// Informational replies (1xx), 204 and 304 end at the blank line of their head, so both the
// framing and the body decision rest on this test.
bool has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

void serialize_head(const Response& response, unsigned version, bool keep, std::string& out) {
  const unsigned status = static_cast<unsigned>(response.status);
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    // A CR or LF in a name or value would end its line early, and the rest would be read as
    // further fields or as the body.
    if (is_framing_field(name) || has_line_break(name) || has_line_break(value) || name.empty()) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // A reply to HEAD still gets the length here, since only sends_body() knows of HEAD and holds
  // back the content.
  if (!has_no_body(response.status)) {
    out.append("Content-Length: ").append(std::to_string(response.content_length())).append("\r\n");
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

bool keeps_alive(const http::request_header<>& head) {
  bool keep_alive = false;
  const auto [first, end] = head.equal_range(http::field::connection);
  for (auto field = first; field != end; ++field) {
    http::token_list tokens{field->value()};
    // One "close" settles it at once, so "keep-alive" in one field and "close" in a later one
    // gives false.
    if (tokens.exists("close")) return false;
    keep_alive = keep_alive || tokens.exists("keep-alive");
  }
  return head.version() >= 11 || keep_alive;
}

bool sends_body(const Response& response, bool head) { return !head && !has_no_body(response.status); }

bool valid_host(std::string_view value) {
  // RFC 3986: unreserved, sub-delims and percent-encoded octets in a name; an IP literal in brackets.
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::size_t at = 0;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    // A close of 1 means "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!name_char(c) && c != ':') return false;
    }
    // For "[::1]:80" close is 4, so the port check below starts at the ':' at 5.
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      if (value[at] == '%') {
        // Both digits must lie inside the value: "a%4" has '%' at 1 and size 3, so 1 + 2 >= 3
        // rejects it before any read past the end.
        if (at + 2 >= value.size() || !hex(value[at + 1]) || !hex(value[at + 2])) return false;
        at += 3;
        continue;
      }
      if (!name_char(value[at])) return false;
      ++at;
    }
  }
  // An empty value also ends here, with at still 0, and is valid.
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  // Nothing after the colon passes too, as the search then finds no offending character.
  return value.find_first_not_of("0123456789", at + 1) == std::string_view::npos;
}

Request build_request(http::request<ChargedBody>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  parse_target(request.target, request.path, request.params);
  for (const auto& field : message)
    request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  // Only the body's text is moved out, so the message's fields can still be read below.
  request.body = std::move(message.body().text);
  // A URL-encoded form's fields are request arguments like the query string's.
  auto type = message[http::field::content_type];
  // Comparing just the prefix lets parameters follow, as in "; charset=UTF-8"; a missing field
  // reads as empty and fails the size test.
  if (type.size() >= kFormType.size() && beast::iequals(type.substr(0, kFormType.size()), kFormType)) {
    parse_query(request.body, request.params);
  }
  return request;
}

}  // namespace trel::web
