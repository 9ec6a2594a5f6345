// The service's own HTTP request and reply: what the transport hands to the web application and
// what a view fills in. No transport library shows through these types, so the REST layer and the
// resources do not change when the transport does.
//
// Thread-safety: plain values. A Request is read by one request thread at a time; a Response is
// filled by the thread that serves the request and then handed back to the transport. A shared
// body is immutable, so any number of replies and threads may hold it at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trel::web {

// Orders header names without regard to case ("content-type" == "Content-Type").
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target as sent ("/a%20b?x=1")
  std::string path;    // the target's path, percent-decoded ("/a b")
  Params params;       // the query string's arguments, then a URL-encoded form body's, decoded
  Headers headers;
  std::string body;  // the whole body, chunked bodies already joined

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  // The first value of `name`, or "" when absent.
  std::string get_header_value(std::string_view name) const;
  bool has_param(std::string_view name) const { return params.find(std::string(name)) != params.end(); }
  // The first value of the query argument `name`, or "" when absent.
  std::string get_param_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // a body made for this reply alone (unused while shared_body is set)
  // A body that other replies share (a page, a kept reply's text): the transport writes it from
  // this one copy, however many connections are writing it at once.
  std::shared_ptr<const std::string> shared_body;

  // Of a reply to HEAD alone: the length of the body that the GET would send, where the reply holds
  // none (the transport sends no body to a HEAD). Dropped from the reply to any other request.
  std::optional<std::size_t> head_length;

  // Set by the transport for a handler on a worker. A handler whose reply is made later by another
  // thread (a build that other requests wait for) calls it once and returns without filling in
  // the reply: its worker goes back to the pool while the connection waits. The reply is what the
  // returned function is given, once, from any thread; it must not be given before park() returned.
  using Resume = std::function<void(Response&&)>;
  std::function<Resume()> park;

  // The body to send: the shared one when set, else `body`.
  std::string_view content() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // The length that the head announces: head_length when set and no body is, else the body's.
  std::size_t content_length() const { return head_length && content().empty() ? *head_length : content().size(); }

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name) const;
  std::size_t get_header_value_count(std::string_view name) const { return headers.count(name); }
  // Adds a header line (a name may stand more than once).
  void add_header(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }
  // Sets the body and its Content-Type, replacing an earlier body and Content-Type.
  void set_content(std::string content, std::string_view content_type);
  // Sets a shared immutable body (never null) and its Content-Type, replacing an earlier body and
  // Content-Type.
  void set_shared_content(std::shared_ptr<const std::string> content, std::string_view content_type);
};

// Percent-decodes `text`; with `plus_is_space`, "+" stands for a blank (query strings). A "%" not
// followed by two hex digits stays as it is.
std::string url_decode(std::string_view text, bool plus_is_space);
// Adds the arguments of a query text ("a=1&b=x+y") to `params`, decoded.
void parse_query(std::string_view query, Params& params);
// Splits a request target into its decoded path and query arguments; an absolute-form target
// ("http://host/path?query") gives the path and query after its authority.
void parse_target(std::string_view target, std::string& path, Params& params);

}  // namespace trel::web
