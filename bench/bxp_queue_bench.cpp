// Decoding and encoding of a command queue of 32 commands, reported per command item.
//   BM_QueueSplit:        split the queue into its 32 items (their payloads stay undecoded);
//   BM_QueueDecode:       split, then read a field of every item (each item decodes once);
//   BM_QueueEncode:       encode a decoded queue (long form: 32 commands exceed 255 bytes);
//   BM_QueueRoundTrip:    decode from bytes and encode again.
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

constexpr int kCommands = 32;

// Catalogue classes of three shapes: a schedule window (43), the network time command (82) and
// user data bytes (25), with destination-group changes (132) between them.
const CommandClass& catalogue(int code) {
  const CommandClass* cls = cmd_classes().find(code);
  if (!cls) throw std::runtime_error("command catalogue not loaded");
  return *cls;
}

Bytes queue_payload() {
  register_internal_network_commands();
  const CommandClass& window = catalogue(43);
  const CommandClass& time = catalogue(82);
  const CommandClass& user_data = catalogue(25);
  UWBNetworkCommandItem q(QueueCommandsV2, BrixanaSerialNumber(1), 0);
  q.set("delivery_time", 123456789);
  q.set("interface_id", 1);
  q.set("destination_group", BrixanaSerialNumber(0x11223344u));
  q.set("bitfield_length", 2);
  q.set("bitfield", Value(Bytes{0xF0, 0x0F}));
  List commands;
  for (int i = 0; i < kCommands; ++i) {
    switch (i % 4) {
      case 0: {
        UWBNetworkCommandItem c(window, 0, 0);
        c.set("start_time", 1000 * i);
        c.set("period", 250);
        commands.emplace_back(std::move(c));
        break;
      }
      case 1: {
        UWBNetworkCommandItem c(time, 0, 0);
        c.set("nt", std::uint64_t{1} << 40);
        commands.emplace_back(std::move(c));
        break;
      }
      case 2: {
        UWBNetworkCommandItem c(user_data, 0, 0);
        c.set("user_data", Value(Bytes(24, static_cast<std::uint8_t>(i))));
        commands.emplace_back(std::move(c));
        break;
      }
      default: {
        UWBNetworkCommandItem c(ChangeDestinationGroup, 0, 0);
        c.set("destination_group", BrixanaSerialNumber(i));
        commands.emplace_back(std::move(c));
      }
    }
  }
  q.set("commands", Value(std::move(commands)));
  Bytes wire = *q._encode(2);
  return Bytes(wire.begin() + 7, wire.end());
}

void per_item(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kCommands);
  // Seconds per command item ("n" = nanoseconds in the report).
  state.counters["time_per_item"] = benchmark::Counter(static_cast<double>(state.iterations() * kCommands),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_QueueSplit(benchmark::State& state) {
  const Bytes payload = queue_payload();
  for (auto _ : state) {
    UWBNetworkCommandItem q(QueueCommandsV2, 1, 0, payload);
    benchmark::DoNotOptimize(q.get_list("commands").size());
  }
  per_item(state);
}
BENCHMARK(BM_QueueSplit);

void BM_QueueDecode(benchmark::State& state) {
  const Bytes payload = queue_payload();
  for (auto _ : state) {
    UWBNetworkCommandItem q(QueueCommandsV2, 1, 0, payload);
    for (const Value& c : q.get_list("commands")) {
      const auto& item = c.as<UWBNetworkCommandItem>();
      benchmark::DoNotOptimize(&item.get(item.definition()[0].name()));
    }
  }
  per_item(state);
}
BENCHMARK(BM_QueueDecode);

void BM_QueueEncode(benchmark::State& state) {
  UWBNetworkCommandItem q(QueueCommandsV2, 1, 0, queue_payload());
  for (const Value& c : q.get_list("commands")) {
    const auto& item = c.as<UWBNetworkCommandItem>();
    item.get(item.definition()[0].name());
  }
  for (auto _ : state) {
    auto wire = q._encode(2);
    benchmark::DoNotOptimize(wire->data());
  }
  per_item(state);
}
BENCHMARK(BM_QueueEncode);

void BM_QueueRoundTrip(benchmark::State& state) {
  const Bytes payload = queue_payload();
  for (auto _ : state) {
    UWBNetworkCommandItem q(QueueCommandsV2, 1, 0, payload);
    auto wire = q._encode(2);
    benchmark::DoNotOptimize(wire->data());
  }
  per_item(state);
}
BENCHMARK(BM_QueueRoundTrip);

}  // namespace
}  // namespace trel::bxp

BENCHMARK_MAIN();
