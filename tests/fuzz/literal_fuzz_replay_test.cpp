// A short run of the literal reader's fuzz entry in the default suite: the seed texts, then random
// texts over the literal alphabet and mutations of the seeds from a fixed seed (the long runs use
// libFuzzer).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "literal_fuzz_input.h"
#include "support/paths.h"

namespace trel::text::fuzz {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() + "/tests/fuzz/literal_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Characters that the reader gives meaning to, so that random texts reach deep into it.
constexpr std::string_view kAlphabet = "{}[](),:'\"\\ \n\t+-.eE0123456789xuUnTrueFalsNo_ab\xc3\xa9\xff";

std::string mutate(std::string input, std::mt19937& rng) {
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    std::size_t at = input.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(rng);
    char c = kAlphabet[rng() % kAlphabet.size()];
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        if (!input.empty()) input[at] = c;
        break;
      case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 2:
        if (!input.empty()) input.erase(at, 1);
        break;
      default: input.resize(at); break;
    }
  }
  return input;
}

TEST(LiteralFuzzReplay, SeedsRandomTextsAndMutationsKeepEveryProperty) {
  std::vector<std::string> corpus = seeds();
  ASSERT_GE(corpus.size(), 4u);
  std::mt19937 rng(20261226);
  std::vector<std::string> inputs = corpus;
  for (int i = 0; i < 3000; ++i) {
    std::string random(std::uniform_int_distribution<std::size_t>(0, 80)(rng), ' ');
    bool raw = i % 4 == 0;
    for (char& c : random) c = raw ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
    inputs.push_back(std::move(random));
  }
  for (int i = 0; i < 5000; ++i) inputs.push_back(mutate(corpus[rng() % corpus.size()], rng));
  inputs.push_back(std::string(5000, '['));
  inputs.push_back(std::string(5000, '(') + "1" + std::string(5000, ')'));

  std::vector<std::string> failures;
  for (const std::string& input : inputs) {
    std::string failure = check_literal(input);
    if (!failure.empty() && failures.size() < 5) failures.push_back(failure);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace trel::text::fuzz
