// A reply of the service as the resource tests compare it, and the pieces they build expected
// replies and read a network's notification history with, for a service in a child process or
// inside the test binary alike (both are reached on a loopback port). Any thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/servers.h"

namespace trel::test {

// A reply as the tests compare it: the status and the body read as JSON (key order kept).
struct Answer {
  bool operator==(const Answer&) const = default;
  int status = 0;
  nlohmann::ordered_json body;
};

inline void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.status << " " << answer.body.dump(); }

// One request to the service on loopback port `port`, answered as (status, JSON body).
inline Answer send_to(int port, const std::string& method, const std::string& path,
                      const nlohmann::ordered_json& body = nullptr,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
  HttpReply reply = http_send(port, method, path, body, timeout);
  return {reply.status, reply.json};
}

// The same to the service binary run by `service`.
inline Answer send(const ServiceProcess& service, const std::string& method, const std::string& path,
                   const nlohmann::ordered_json& body = nullptr) {
  return send_to(service.port(), method, path, body);
}

// The reply envelope {"message": message, "classification": classification}.
inline nlohmann::ordered_json envelope(const std::string& message, int classification) {
  return {{"message", message}, {"classification", classification}};
}

// The keys of a JSON object, in order.
inline nlohmann::ordered_json keys_of(const nlohmann::ordered_json& object) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The "notifications" member of the history of network `network` as the service on `port` serves
// it (null when the reply has none).
inline nlohmann::ordered_json notification_history(int port, const std::string& network) {
  return http_send(port, "GET", "/trelnets/" + network + "/notifications").json["notifications"];
}

}  // namespace trel::test
