#include "common/loop_mark.h"

#include <cstdio>
#include <cstdlib>

namespace trel::loop_mark {
namespace {

thread_local int depth = 0;  // of the calling thread's OnLoop objects

}  // namespace

OnLoop::OnLoop() { ++depth; }
OnLoop::~OnLoop() { --depth; }

bool on_loop() { return depth > 0; }

void check(const char* call) {
  if (depth == 0) return;
  // Written directly: the logger itself may be what cannot be used here.
  std::fprintf(stderr, "%s called on an event loop thread: it may wait, and the loop must not\n", call);
  std::fflush(stderr);
  std::abort();
}

}  // namespace trel::loop_mark
