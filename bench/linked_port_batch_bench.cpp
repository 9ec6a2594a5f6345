// One batch of 10000 linked pairs created over HTTP (POST .../device_pairs), against the real
// service on loopback inside a network namespace of this process's own. Each iteration uses a
// fresh network:
//   - BM_CreateAndReadBack10000Pairs: the batch meets an empty table and is read back in one
//     request (GET .../device_pairs);
//   - BM_Create10000PairsBeside50000Stored: the network already holds 50000 other pairs, stored
//     in a file made before the pair lookup index existed (the first batch creates it), so the
//     figure shows whether a batch's cost follows the stored table or the batch.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/network_db.h"
#include "support/servers.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr int kPairs = 10000;
constexpr int kStoredPairs = 50000;

std::string serial(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%04X", (n >> 24) & 0xFF, (n >> 16) & 0xFF, n & 0xFFFF);
  return buf;
}

// kPairs pairs of distinct devices, numbered from `first`.
Json batch(int first = 0) {
  Json pairs = Json::array();
  for (int i = first; i < first + kPairs; ++i) {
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
  state.counters["pairs_per_second"] = benchmark::Counter(static_cast<double>(kPairs),
                                                          benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateAndReadBack10000Pairs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A network file holding kStoredPairs pairs of devices that the batch does not name, without the
// pair lookup index (as a file stored before the index was part of the schema).
void fill_stored_pairs(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec("DROP INDEX IF EXISTS port_pairs_serials_type");
  SQLite::Transaction txn(db);
  SQLite::Statement insert(db,
                           "INSERT INTO port_pairs (serial_number1, interface_identifier1, serial_number2, "
                           "interface_identifier2, type) VALUES (?, 0, ?, 0, ?)");
  for (int i = kPairs; i < kPairs + kStoredPairs; ++i) {
    insert.bind(1, serial(2 * i));
    insert.bind(2, serial(2 * i + 1));
    insert.bind(3, i % 2 == 0 ? "twr" : "blacklist");
    insert.exec();
    insert.reset();
  }
  txn.commit();
}

void BM_Create10000PairsBeside50000Stored(benchmark::State& state) {
  trel::test::NetworkDirs dirs;
  trel::test::ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}});
  const std::string stored = dirs.add_network("stored-template");
  fill_stored_pairs(stored);
  const Json body = batch();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string network = "bench-" + std::to_string(round++);
    std::filesystem::copy_file(stored, dirs.network_file(network));
    state.ResumeTiming();
    auto created = trel::test::http_send(service.port(), "POST", "/trelnets/" + network + "/device_pairs", body,
                                         std::chrono::seconds(300));
    if (created.status != 201) {
      state.SkipWithError("the batch was not created");
      break;
    }
  }
  state.counters["pairs_per_second"] = benchmark::Counter(static_cast<double>(kPairs),
                                                          benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Create10000PairsBeside50000Stored)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
