// A second process for the store-lock tests: takes the lock of network argv[1], sets key argv[2]
// to "locked", waits for a value on the list argv[2] + ":release", gives the lock back and exits 0.
// Exits 1 on any error (printed to standard error).
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "kv_handler.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_lock_helper NETWORK MARKER_KEY\n");
    return 2;
  }
  try {
    trel::KvHandler::lock_redis(argv[1]);
    trel::KvHandler::kv_handler().set(argv[2], "locked");
    trel::KvHandler::kv_handler().blpop(std::string(argv[2]) + ":release", std::chrono::milliseconds(0));
    trel::KvHandler::unlock_redis(argv[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv_lock_helper: %s\n", e.what());
    return 1;
  }
}
