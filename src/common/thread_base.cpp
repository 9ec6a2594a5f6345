/*
 * Runs the virtual run() on a detached thread and records its end, by return or by exception, in a
 * flag that join() and is_alive() read under one mutex.
 */
#include "common/thread_base.h"

#include <exception>
#include <thread>

#include "common/errors.h"
#include "common/log.h"
#include "common/loop_mark.h"

namespace trel {

ThreadBase::ThreadBase(std::string thread_name) : thread_name_(std::move(thread_name)) {}

void ThreadBase::start() {
  TREL_NOT_ON_LOOP("ThreadBase::start");
  std::shared_ptr<ThreadBase> self = weak_from_this().lock();
  if (!self) throw Error("thread " + thread_name_ + " is not owned by a shared_ptr");
  // The atomic exchange lets one of several racing callers through; coming after the ownership
  // check, it leaves an unowned object unstarted.
  if (started_.exchange(true)) throw Error("threads can only be started once");
  std::thread([self] {
    try {
      self->run();
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(log::get(self->thread_name_), "thread ended by an error: {}", e.what());
    } catch (...) {
      TREL_LOG_ERROR(log::get(self->thread_name_), "thread ended by an unknown error");
    }
    // Reached after a caught exception too, so join() wakes however run() ended.
    self->finish();
  }).detach();
}

void ThreadBase::finish() {
  std::lock_guard lock(state_mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool ThreadBase::join(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_mutex_);
  // The predicate covers spurious wake-ups and a run() that ended before join() was called.
  return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}

bool ThreadBase::is_alive() const {
  std::lock_guard lock(state_mutex_);
  return started_.load() && !finished_;
}

}  // namespace trel
