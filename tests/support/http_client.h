// A plain HTTP client for tests that talk to the service over loopback: one request per call, the
// reply's status, headers, raw body and the body read as JSON. Use from any test thread.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace trel::test {

struct HttpReply {
  int status = 0;  // 0 when no reply arrived (refused, reset, timed out)
  std::string body;
  nlohmann::ordered_json json;  // the body as JSON; discarded (is_discarded()) when it is not JSON
  std::multimap<std::string, std::string> headers;

  // The first value of `name` (case as sent), or "" when absent.
  std::string header(const std::string& name) const;
};

// Sends `method path` to 127.0.0.1:`port`; a non-null `body` goes as application/json.
HttpReply http_send(int port, const std::string& method, const std::string& path,
                    const nlohmann::ordered_json& body = nullptr,
                    std::chrono::seconds timeout = std::chrono::seconds(60));
// The same with a raw body of the given content type.
HttpReply http_send_raw(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type = "application/json",
                        std::chrono::seconds timeout = std::chrono::seconds(60));
// http_send_raw without reading the reply's body as JSON (`json` stays null): for a caller that
// times the exchange and wants no cost of the client's JSON reader in it.
HttpReply http_exchange(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type = "application/json",
                        std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace trel::test
