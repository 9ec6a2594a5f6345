// One batch of 10000 linked pairs created over HTTP (POST .../device_pairs) and read back in one
// request (GET .../device_pairs), against the real service on loopback inside a network namespace
// of this process's own. Each iteration uses a fresh network, so every batch meets an empty table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/netns.h"
#include "support/network_db.h"
#include "support/servers.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr int kPairs = 10000;

std::string serial(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%04X", (n >> 24) & 0xFF, (n >> 16) & 0xFF, n & 0xFFFF);
  return buf;
}

Json batch() {
  Json pairs = Json::array();
  for (int i = 0; i < kPairs; ++i) {
    Json pair = Json::object();
    pair["serial_number_1"] = serial(2 * i);
    pair["serial_number_2"] = serial(2 * i + 1);
    pair["type"] = i % 2 == 0 ? "twr" : "blacklist";
    pairs.push_back(std::move(pair));
  }
  return Json{{"pairs", std::move(pairs)}};
}

void BM_CreateAndReadBack10000Pairs(benchmark::State& state) {
  trel::test::NetworkDirs dirs;
  trel::test::ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}});
  const Json body = batch();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string network = "bench-" + std::to_string(round++);
    dirs.add_network(network);
    state.ResumeTiming();
    auto created = trel::test::http_send(service.port(), "POST", "/trelnets/" + network + "/device_pairs", body,
                                         std::chrono::seconds(300));
    auto read = trel::test::http_send(service.port(), "GET", "/trelnets/" + network + "/device_pairs", nullptr,
                                      std::chrono::seconds(300));
    if (created.status != 201 || read.status != 200 || read.json["pairs"].size() != kPairs) {
      state.SkipWithError("the batch was not created and read back in full");
      break;
    }
  }
  state.counters["pairs_per_second"] =
      benchmark::Counter(static_cast<double>(kPairs), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateAndReadBack10000Pairs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string error = trel::test::enter_private_network_namespace();
  if (!error.empty()) {
    std::fprintf(stderr, "this benchmark needs a network namespace of its own: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
