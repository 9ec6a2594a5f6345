// A role created over HTTP (POST .../roles) with a settings text of 25000 and of 100000 keys,
// against the real service on loopback inside a network namespace of this process's own; each
// iteration uses a fresh network. The figure shows whether the cost follows the text (linear) or
// the square of its keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/network_db.h"
#include "support/servers.h"

namespace {

using Json = nlohmann::ordered_json;

// The settings text of `keys` keys, short ones so that 100000 stay within the 1 MiB bound of a
// literal: "{'0':0,'1':0,...,'1869f':0,}" (930 KB for 100000).
std::string settings_text(int keys) {
  std::string out = "{";
  char key[16];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, "'%x':0,", static_cast<unsigned>(i));
    out += key;
  }
  out += "}";
  return out;
}

void BM_RolePostWithSettingsKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  trel::test::NetworkDirs dirs;
  trel::test::ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}});
  const std::string text =
      Json{{"name", "many_settings"}, {"network_period", 97500}, {"settings", settings_text(keys)}}.dump();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string network = "bench-" + std::to_string(round++);
    dirs.add_network(network);
    state.ResumeTiming();
    // The reply is not read as JSON here: the client's reader would add a cost of its own.
    auto created = trel::test::http_exchange(service.port(), "POST", "/trelnets/" + network + "/roles", text,
                                             "application/json", std::chrono::seconds(600));
    if (created.status != 201) {
      state.SkipWithError(created.status ? ("the role was not created: " + created.body).c_str() : "no reply");
      break;
    }
  }
  state.counters["keys_per_second"] = benchmark::Counter(static_cast<double>(keys),
                                                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RolePostWithSettingsKeys)
    ->Arg(25000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
