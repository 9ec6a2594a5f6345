/*
 * Turns request targets and query texts into decoded paths and arguments, and keeps a reply's body
 * and Content-Type in step. A target is split at its first question mark: the path is decoded
 * there, and the rest goes to parse_query, which decodes each key and value. Looking up an absent
 * name gives an empty string, so a caller that must tell absent from empty asks has_header or
 * has_param.
 */
#include "server/http_message.h"

#include <strings.h>

#include <algorithm>

namespace trel::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string first_value(const Headers& headers, std::string_view name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

}  // namespace

// The common length is compared first; on a tie the shorter name is less, so "Accept" sorts before
// "accept-encoding". An empty view may hold a null pointer, which strncasecmp must not be given.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  int order = n == 0 ? 0 : ::strncasecmp(a.data(), b.data(), n);
  return order != 0 ? order < 0 : a.size() < b.size();
}

std::string Request::get_header_value(std::string_view name) const { return first_value(headers, name); }

std::string Request::get_param_value(std::string_view name) const {
  auto found = params.find(std::string(name));
  return found == params.end() ? std::string() : found->second;
}

std::string Response::get_header_value(std::string_view name) const { return first_value(headers, name); }

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  // content() prefers a shared body, so one left here would hide the new text.
  shared_body.reset();
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
}

void Response::set_shared_content(std::shared_ptr<const std::string> content, std::string_view content_type) {
  shared_body = std::move(content);
  body.clear();
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
}

std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" the digits are 2 and 15, which give 47, a slash.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void parse_target(std::string_view target, std::string& path, Params& params) {
  // An absolute-form target ("http://host:8000/run_modes?x=1") names its path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ::strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      std::size_t end = target.find_first_of("/?", scheme.size());
      target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
      // A query directly after the authority leaves no path, so the path becomes "/".
      if (target.front() == '?') {
        path = "/";
        params.clear();
        parse_query(target.substr(1), params);
        return;
      }
      break;
    }
  }
  std::size_t question = target.find('?');
  // Splitting before decoding keeps an encoded "%3F" in the path instead of starting a query
  // there.
  path = url_decode(target.substr(0, question), false);
  params.clear();
  if (question != std::string_view::npos) parse_query(target.substr(question + 1), params);
}

void parse_query(std::string_view query, Params& params) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Decoding follows the splitting, so "a=b%26c" gives one argument with the value "b&c".
    std::string key = url_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true);
    params.emplace(std::move(key), std::move(value));
  }
}

}  // namespace trel::web
