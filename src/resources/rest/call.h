// What a handler of the REST layer works with (call.cpp): the request and its URL variables
// (`Call`), and the first step of a handler that changes stored records (begin_change()).
//
// A handler that changes stored records takes the network database's write lock before its first
// read (begin_change()), so that no acknowledged change is lost to a concurrent one.
//
// Thread-safety: a Call lives for one handler call on one thread; begin_change acts on the calling
// thread's unit of work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "resources/rest/reply.h"
#include "resources/rest/request_parser.h"
#include "server/http_message.h"

namespace trel::resources {

// One request as a handler sees it. Lives for one handler call on one thread.
class Call {
 public:
  Call(const web::Request& request, Json vars);

  const web::Request& request() const { return request_; }
  // The URL variables of the route, by name (texts and integers, as the converters gave them).
  const Json& vars() const { return vars_; }
  // The value of one URL variable; throws trel::Error when the route has no such variable.
  const Json& var(std::string_view name) const;
  // A URL variable as text (an integer variable gives its decimal digits).
  std::string text(std::string_view name) const;
  // A URL variable as an integer; throws trel::Error when it is not one.
  long long integer(std::string_view name) const;

  // The request body as JSON (read_json_body), read once: null when the body is empty or a form;
  // throws RequestArgumentError when it is not JSON or is nested deeper than MAX_BODY_NESTING, and
  // BodyTooLargeError when it holds more than MAX_REQUEST_BODY_ITEMS keys and items.
  const BodyJson& json_body() const;

 private:
  const web::Request& request_;
  Json vars_;
  mutable std::optional<BodyJson> body_;
};

// Begins the write transaction of the calling thread's unit of work (db::begin_write) before a
// changing handler's first read. Nullopt when it began. When it cannot begin (a read-only file or
// folder, a full disk, a writer that holds the file too long), the handler's own reply of a failed
// storing step: `failure_opening` followed by the error's text, class ERROR, status 500, recorded
// as a notification of network `trel_name` first.
std::optional<Reply> begin_change(const std::string& trel_name, std::string_view failure_opening);

}  // namespace trel::resources
