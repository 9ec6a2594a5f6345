// Test main of every test binary: enters a private network namespace before anything else runs,
// then runs GoogleTest. Where namespaces are not allowed, the binary reports a skip (exit 77).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"

int main(int argc, char** argv) {
  std::string error = trel::test::enter_private_network_namespace();
  if (!error.empty()) {
    std::fprintf(stderr, "SKIPPED: this test binary needs a network namespace of its own: %s\n", error.c_str());
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
