#include "support/http_client.h"

#include <strings.h>

#include <httplib.h>

namespace trel::test {

std::string HttpReply::header(const std::string& name) const {
  // The map orders names by their bytes, so a match that ignores case needs this scan.
  for (const auto& [key, value] : headers)
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

HttpReply http_exchange(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  httplib::Request request;
  request.method = method;
  request.path = path;
  if (!body.empty()) {
    request.body = body;
    request.set_header("Content-Type", content_type);
  }
  auto result = client.send(request);
  HttpReply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  for (const auto& [key, value] : result->headers) reply.headers.emplace(key, value);
  return reply;
}

HttpReply http_send_raw(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type, std::chrono::seconds timeout) {
  HttpReply reply = http_exchange(port, method, path, body, content_type, timeout);
  // The false turns off exceptions: bad JSON yields a discarded value instead.
  if (reply.status != 0) reply.json = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  return reply;
}

HttpReply http_send(int port, const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                    std::chrono::seconds timeout) {
  // A null would dump as the text null; an empty string sends no body and no Content-Type.
  return http_send_raw(port, method, path, body.is_null() ? std::string() : body.dump(), "application/json", timeout);
}

}  // namespace trel::test
