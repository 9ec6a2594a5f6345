// The main() of the benchmarks of the service over HTTP: the process enters a network namespace of
// its own (so the service it starts listens only there), then runs the benchmarks it registers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/netns.h"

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
