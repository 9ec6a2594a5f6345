/*
 * Starts small workers on real threads and checks the life of a thread object: one start, a
 * failure that stays inside its thread, and shared ownership. Joins are bounded, so a stuck worker
 * fails the test instead of hanging it.
 */
#include "common/thread_base.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/eventually.h"

namespace trel {
namespace {

class Throwing : public ThreadBase {
 public:
  Throwing() : ThreadBase("throwing") {}
  void run() override { throw std::runtime_error("boom"); }
};

class Counting : public ThreadBase {
 public:
  Counting() : ThreadBase("counting") {}
  std::atomic<int> runs{0};
  void run() override { ++runs; }
};

TEST(ThreadBase, AnExceptionIsLoggedAndEndsOnlyThatThread) {
  auto t = std::make_shared<Throwing>();
  t->set_daemon(true);
  ::testing::internal::CaptureStdout();
  t->start();
  const bool ended = t->join(std::chrono::seconds(5));
  // Read only after the join, since the log line is written from the worker's thread.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(t->is_alive());
  EXPECT_NE(logged.find("throwing::"), std::string::npos) << logged;
  EXPECT_NE(logged.find("boom"), std::string::npos) << logged;
}

TEST(ThreadBase, StartsOnlyOnce) {
  auto t = std::make_shared<Counting>();
  t->start();
  EXPECT_THROW(t->start(), Error);
  ASSERT_TRUE(t->join(std::chrono::seconds(5)));
  EXPECT_EQ(t->runs.load(), 1);
}

TEST(ThreadBase, MustBeSharedOwned) {
  Counting on_stack;
  EXPECT_THROW(on_stack.start(), Error);
}

TEST(ThreadBase, ThreadKeepsItsObjectAlive) {
  std::weak_ptr<Counting> weak;
  {
    auto t = std::make_shared<Counting>();
    weak = t;
    t->start();
  }
  // The block dropped the caller's reference, so the object goes only when the thread lets go of
  // its own, at no fixed moment.
  EXPECT_TRUE(test::eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace trel
