// libFuzzer target of the literal reader (built in the fuzz preset).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "literal_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string failure = trel::text::fuzz::check_literal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "property violated: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
