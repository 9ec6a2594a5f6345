// The device data cache keeper: push_data with 1 and 8 producers while the consumer runs, the
// consumer's take-and-apply step, and a snapshot save of 50 networks x 1000 devices beside a bare
// zlib compression of the same payload. Snapshots go to a scratch folder made at start.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "cache_keeper.h"
#include "cache_keeper_thread.h"

namespace {

using nlohmann::ordered_json;
using trel::CacheKeeperThread;

constexpr int kNetworks = 50;
constexpr int kDevices = 1000;

ordered_json heard_entry(int i) {
  return {{"time", 1714564800.25}, {"ip", "10.0." + std::to_string(i % 250) + ".7"}, {"port", 7671}, {"ifc", "eth0"}};
}

ordered_json status_record(int i) {
  return {{"serial_number", "0x" + std::to_string(0xCA000000 + i)},
          {"battery_percent", i % 100},
          {"flags", {{"charging", i % 2 == 0}, {"moving", false}}},
          {"firmware_versions", {{"application", "4.2.17"}, {"bootloader", "1.0.3"}, {"radio", "7.1"}}},
          {"x", 12.5 + i},
          {"y", -3.25 * i},
          {"z", 1.75},
          {"error_states", ordered_json::array()}};
}

std::string serial(int i) { return "0x" + std::to_string(0xCA000000 + i); }

// One keeper, consumer running, shared by every push run.
CacheKeeperThread& running_keeper() {
  static std::shared_ptr<CacheKeeperThread> keeper = [] {
    auto k = std::make_shared<CacheKeeperThread>();
    k->start();
    return k;
  }();
  return *keeper;
}

// Arg 0: a device status record (seven cacheable properties, two of them maps), as a network's
// device health thread pushes it; arg 1: a heard-device entry ("ip" only), as the address watch
// thread pushes it with the update-all flag.
void BM_PushData(benchmark::State& state) {
  CacheKeeperThread& keeper = running_keeper();
  const bool heard = state.range(0) == 1;
  const std::string network = heard ? "" : "net-" + std::to_string(state.thread_index() % kNetworks);
  std::vector<ordered_json> records;
  for (int i = 0; i < 64; ++i) records.push_back(heard ? heard_entry(i) : status_record(i));
  int i = 0;
  for (auto _ : state) {
    keeper.push_data(network, serial(i & 63), records[i & 63], heard);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushData)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// A keeper holding 50 networks x 1000 devices with every cacheable property.
std::shared_ptr<CacheKeeperThread> full_keeper() {
  auto keeper = std::make_shared<CacheKeeperThread>();
  for (int n = 0; n < kNetworks; ++n) {
    for (int d = 0; d < kDevices; ++d) {
      ordered_json properties = status_record(d);
      properties.erase("serial_number");
      properties.erase("error_states");
      properties["ip"] = "10.0." + std::to_string(d % 250) + ".7";
      properties["timestamp"] = "2024-05-01T12:00:00.123456+00:00";
      keeper->update_cache("net-" + std::to_string(n), serial(d), properties, false);
    }
  }
  return keeper;
}

// The consumer's step: take one queued message and apply it (flag clear, and every tenth with the
// update-all flag as the address watch thread sends it).
void BM_ConsumerUpdate(benchmark::State& state) {
  auto keeper = full_keeper();
  trel::cache_keeper::MessageQueue queue(10000);
  std::int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i) {
      const bool all = i % 10 == 9;
      ordered_json data = all ? heard_entry(i) : status_record(i);
      ordered_json kept = ordered_json::object();
      for (auto& [key, value] : data.items()) {
        if (trel::cache_keeper::is_cacheable(key)) kept[key] = value;
      }
      kept["timestamp"] = "2024-05-01T12:00:00.123456+00:00";
      queue.put({all ? "" : "net-" + std::to_string(i % kNetworks), serial(i % kDevices), std::move(kept), all});
    }
    state.ResumeTiming();
    while (auto message = queue.take(std::chrono::milliseconds(0))) {
      keeper->apply_message(std::move(*message));
      ++applied;
    }
  }
  state.SetItemsProcessed(applied);
}
BENCHMARK(BM_ConsumerUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

// update_cache alone on the full cache: arg 0 with the flag clear, arg 1 with the flag set.
void BM_UpdateCache(benchmark::State& state) {
  auto keeper = full_keeper();
  const bool all = state.range(0) == 1;
  std::vector<ordered_json> updates;
  for (int i = 0; i < 64; ++i) {
    ordered_json kept = ordered_json::object();
    const ordered_json data = all ? heard_entry(i) : status_record(i);
    for (auto& [key, value] : data.items()) {
      if (trel::cache_keeper::is_cacheable(key)) kept[key] = value;
    }
    kept["timestamp"] = "2024-05-01T12:00:00.123456+00:00";
    updates.push_back(std::move(kept));
  }
  std::vector<std::string> networks, serials;
  for (int n = 0; n < kNetworks; ++n) networks.push_back("net-" + std::to_string(n));
  for (int d = 0; d < kDevices; ++d) serials.push_back(serial(d));
  int i = 0;
  for (auto _ : state) {
    keeper->update_cache(all ? std::string() : networks[i % kNetworks], serials[(i * 7) % kDevices], updates[i & 63],
                         all);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateCache)->Arg(0)->Arg(1);

void BM_SaveSnapshot(benchmark::State& state) {
  auto keeper = full_keeper();
  for (auto _ : state) keeper->save_snapshot();
  state.SetItemsProcessed(state.iterations() * kNetworks * kDevices);
}
BENCHMARK(BM_SaveSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a save: the filtered encoding of the live map (under the cache lock), and the
// writing of a finished content (temporary file, sync, rename, folder sync).
void BM_SaveEncodeUnderLock(benchmark::State& state) {
  auto keeper = full_keeper();
  trel::cache_keeper::CacheMap cache;
  for (int n = 0; n < kNetworks; ++n) {
    auto one = trel::cache_keeper::cache_from_json(ordered_json{
        {"n", *keeper->get_cache_for_trelnet("net-" + std::to_string(n))}});
    cache.get_or_add("net-" + std::to_string(n)) = *one.find("n");
  }
  for (auto _ : state) {
    auto encoded = trel::cache_keeper::encode_cache(cache, trel::cache_keeper::SNAPSHOT_FILTERED_KEYS);
    benchmark::DoNotOptimize(encoded.data());
  }
}
BENCHMARK(BM_SaveEncodeUnderLock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveCompress(benchmark::State& state) {
  auto keeper = full_keeper();
  ordered_json cache = ordered_json::object();
  for (int n = 0; n < kNetworks; ++n)
    cache["net-" + std::to_string(n)] = *keeper->get_cache_for_trelnet("net-" + std::to_string(n));
  trel::cache_keeper::filter_cache(cache, trel::cache_keeper::SNAPSHOT_FILTERED_KEYS);
  const std::vector<std::uint8_t> encoded = ordered_json::to_cbor(cache);
  for (auto _ : state) {
    auto content = trel::cache_keeper::compress_snapshot(encoded);
    benchmark::DoNotOptimize(content.payload.data());
  }
}
BENCHMARK(BM_SaveCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveWriteFile(benchmark::State& state) {
  auto keeper = full_keeper();
  ordered_json cache = ordered_json::object();
  for (int n = 0; n < kNetworks; ++n)
    cache["net-" + std::to_string(n)] = *keeper->get_cache_for_trelnet("net-" + std::to_string(n));
  trel::cache_keeper::filter_cache(cache, trel::cache_keeper::SNAPSHOT_FILTERED_KEYS);
  const auto content = trel::cache_keeper::build_snapshot_content(cache);
  for (auto _ : state) trel::cache_keeper::write_snapshot(content);
}
BENCHMARK(BM_SaveWriteFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawCompressOfTheSamePayload(benchmark::State& state) {
  auto keeper = full_keeper();
  ordered_json cache = ordered_json::object();
  for (int n = 0; n < kNetworks; ++n) {
    const std::string network = "net-" + std::to_string(n);
    cache[network] = *keeper->get_cache_for_trelnet(network);
  }
  trel::cache_keeper::filter_cache(cache, trel::cache_keeper::SNAPSHOT_FILTERED_KEYS);
  const std::vector<std::uint8_t> encoded = ordered_json::to_cbor(cache);
  std::vector<std::uint8_t> out(compressBound(encoded.size()));
  uLongf size = 0;
  for (auto _ : state) {
    size = out.size();
    compress2(out.data(), &size, encoded.data(), encoded.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["encoded_bytes"] = static_cast<double>(encoded.size());
  state.counters["compressed_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * kNetworks * kDevices);
}
BENCHMARK(BM_RawCompressOfTheSamePayload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("cache_keeper_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CACHED_DEVICE_DATA_DIR", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
