// The reply path of a big list, in process: the envelope around 1000 notification records (the
// records are copied in each iteration, as a handler builds them; BM_CopyRecords alone gives that
// share) and the JSON text of the whole reply (175 KB, as GET .../notifications sends it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text_form.h"
#include "resources/rest/reply.h"

namespace {

using Json = nlohmann::ordered_json;

// 1000 records shaped as the notifications of fleet image path changes.
Json records() {
  Json out = Json::array();
  for (int i = 0; i < 1000; ++i) {
    Json record = Json::object();
    record["identifier"] = "5f0c4a9e-1d2b-4c3a-9e8f-" + std::to_string(100000000000 + i);
    record["timestamp"] = 1766780000.123456 + i;
    record["classification"] = 3;
    record["read"] = false;
    record["message"] = "The fleet image path of TRELNet \"bench\" was changed to \"/usr/lib/device-images/" +
                        std::to_string(i) + "/\".";
    out.push_back(std::move(record));
  }
  return out;
}

void BM_CopyRecords(benchmark::State& state) {
  const Json held = records();
  for (auto _ : state) {
    Json copy = held;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_EnvelopeOfCopiedRecords(benchmark::State& state) {
  const Json held = records();
  for (auto _ : state) {
    Json body = trel::resources::envelope("notifications", Json(held), "Notifications retrieved.", 4);
    benchmark::DoNotOptimize(body);
  }
}

void BM_JsonTextOfTheReply(benchmark::State& state) {
  const Json body = trel::resources::envelope("notifications", records(), "Notifications retrieved.", 4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = trel::text::json_dumps(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0) {
      iterations = std::strtol(argv[i + 1], nullptr, 10);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  for (auto [name, fn] : {std::pair{"BM_CopyRecords", &BM_CopyRecords},
                          std::pair{"BM_EnvelopeOfCopiedRecords", &BM_EnvelopeOfCopiedRecords},
                          std::pair{"BM_JsonTextOfTheReply", &BM_JsonTextOfTheReply}}) {
    auto* registered = benchmark::RegisterBenchmark(name, fn);
    if (iterations > 0) registered->Iterations(iterations);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
