// libFuzzer target of the BXP codec (built in the fuzz preset; run by scripts/fuzz.sh).
#include <cstdio>
#include <cstdlib>

#include "bxp_fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trel::bxp::fuzz::load_catalogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string failure = trel::bxp::fuzz::check_input(trel::bxp::ByteView(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "property violated: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
