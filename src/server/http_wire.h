// The transport's wire format beside the parser: the bytes of a reply (status line, header fields,
// framing) and the service's Request built from a parsed request message. Internal to the transport.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <utility>  // before Asio, whose coroutine header lacks it

#include <boost/beast/http.hpp>

#include "server/http_message.h"

namespace trel::web {

// The head of the reply for a request of HTTP/1.`version % 10` (10 or 11), written into `out` (what
// it held is replaced, its room reused): status line, the reply's header fields (framing fields and
// fields that would break the head left out), Content-Length of response.content() unless the
// status has no body, "Connection: close" unless `keep` (and "Connection: keep-alive" for a kept
// HTTP/1.0 connection), and the blank line. The body goes after it as it is (sends_body()).
void serialize_head(const Response& response, unsigned version, bool keep, std::string& out);
// Whether response.content() follows the head: not for HEAD (`head`) nor a status without a body.
bool sends_body(const Response& response, bool head);

// The service's request of a parsed message: method, target, decoded path and query arguments,
// header fields, the body (moved out of `message`), and a URL-encoded form's fields as arguments.
Request build_request(boost::beast::http::request<boost::beast::http::string_body>&& message);

}  // namespace trel::web
