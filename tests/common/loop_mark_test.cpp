// The event loops' mark: a call that may wait aborts, naming itself, when the calling thread runs
// an event loop (debug and tsan builds), and passes on any other thread or once the mark is gone.
#include "common/loop_mark.h"

#include <thread>

#include <gtest/gtest.h>

namespace trel::loop_mark {
namespace {

#if defined(TREL_LOOP_CHECK) && TREL_LOOP_CHECK

TEST(LoopMarkDeathTest, ACallThatMayWaitAbortsOnALoopAndNamesItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const OnLoop mark;
        TREL_NOT_ON_LOOP("a call that may wait");
      },
      "a call that may wait called on an event loop thread");
  // Nested marks: the thread is still on its loop until the outer one ends.
  EXPECT_DEATH(
      {
        const OnLoop outer;
        { const OnLoop inner; }
        TREL_NOT_ON_LOOP("after the inner loop");
      },
      "after the inner loop called on an event loop thread");
}

TEST(LoopMarkDeathTest, ACallOffTheLoopPasses) {
  TREL_NOT_ON_LOOP("never on a loop");
  {
    const OnLoop mark;
    EXPECT_TRUE(on_loop());
    // The mark is the thread's own: another thread is not on a loop.
    std::thread other([] {
      EXPECT_FALSE(on_loop());
      TREL_NOT_ON_LOOP("on another thread");
    });
    other.join();
  }
  EXPECT_FALSE(on_loop());
  TREL_NOT_ON_LOOP("after the loop");
}

#else

TEST(LoopMarkDeathTest, ACallThatMayWaitAbortsOnALoopAndNamesItself) {
  GTEST_SKIP() << "the loop check is built only into the debug and tsan builds";
}

#endif

}  // namespace
}  // namespace trel::loop_mark
