// Helpers of the store tests: reading the test server's counters through redis-cli.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/servers.h"

namespace trel::test {

// The value of "name:" in the text of an INFO section, or -1.
inline long long info_field(const std::string& info, const std::string& name) {
  auto at = info.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + name.size() + 1));
}

// How often the server ran `command` (lower case) since the last CONFIG RESETSTAT.
inline long long command_calls(const std::string& command) {
  std::string info = shared_redis().cli({"INFO", "commandstats"});
  const std::string field = "cmdstat_" + command + ":calls=";
  auto at = info.find(field);
  if (at == std::string::npos) return 0;
  return std::stoll(info.substr(at + field.size()));
}

inline long long blocked_clients() { return info_field(shared_redis().cli({"INFO", "clients"}), "blocked_clients"); }

// Waits (up to 20 s) until `condition` holds; false if it never did.
}  // namespace trel::test
