// A short run of the BXP fuzz entry in the default suite: the seed corpus, then a few thousand
// random inputs and mutations of the seeds from a fixed seed (the long runs use libFuzzer).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "bxp_fuzz_input.h"
#include "support/paths.h"

namespace trel::bxp::fuzz {
namespace {

// A missing corpus folder throws here. The order of directory_iterator is unspecified, so which
// seed a fixed random number picks can differ between machines.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() + "/tests/fuzz/corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

Bytes mutate(Bytes input, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    // An empty input uses position 0, because size() - 1 would wrap; only the insertion can then
    // change it.
    std::size_t at = input.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        if (!input.empty()) input[at] ^= static_cast<std::uint8_t>(1 << (byte(rng) % 8));
        break;
      case 1:
        if (!input.empty()) input[at] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng)));
        break;
      // Cuts the input before the chosen position, so at least one byte goes: with 10 bytes and
      // position 3, bytes 0 to 2 stay.
      default: input.resize(at); break;
    }
  }
  return input;
}

TEST(BxpFuzzReplay, SeedsRandomInputsAndMutationsKeepEveryProperty) {
  load_catalogs();
  std::vector<Bytes> corpus = seeds();
  // Also keeps the modulo by corpus.size() below from dividing by zero.
  ASSERT_GE(corpus.size(), 4u);
  std::mt19937 rng(20240611);
  std::vector<Bytes> inputs = corpus;
  for (int i = 0; i < 2000; ++i) {
    Bytes random(std::uniform_int_distribution<std::size_t>(0, 300)(rng));
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(std::move(random));
  }
  for (int i = 0; i < 3000; ++i) inputs.push_back(mutate(corpus[rng() % corpus.size()], rng));

  testing::internal::CaptureStdout();  // the decoders' diagnostic lines
  std::vector<std::string> failures;
  for (const Bytes& input : inputs) {
    std::string failure = check_input(input);
    // Every input still runs after a failure, but only the first five messages are kept.
    if (!failure.empty() && failures.size() < 5) failures.push_back(failure);
  }
  // Ends the capture and drops its text first, so that a failure message reaches the real stdout.
  testing::internal::GetCapturedStdout();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace trel::bxp::fuzz
