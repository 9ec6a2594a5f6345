// Base of every thread the service runs. A thread object is owned by a std::shared_ptr; while its
// thread runs it holds a reference to itself, so it never outlives its own object. The OS thread is
// always detached: "background" threads are simply never waited for, and no thread is joined at
// exit. An exception that escapes run() is logged and ends that thread only.
// start() may be called from any thread, once; join() and is_alive() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace trel {

class ThreadBase : public std::enable_shared_from_this<ThreadBase> {
 public:
  explicit ThreadBase(std::string thread_name);
  virtual ~ThreadBase() = default;
  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;

  // Marks the thread as a background thread (nothing waits for it). Informational; set before start.
  void set_daemon(bool daemon) { daemon_ = daemon; }
  bool daemon() const { return daemon_; }

  // Starts run() on a new thread. Throws trel::Error on a second call or when the object is not
  // owned by a std::shared_ptr.
  void start();

  // Waits until run() has returned; false when the time limit passed first.
  bool join(std::chrono::milliseconds limit = std::chrono::hours(24 * 365));

  // True from start() until run() has returned.
  bool is_alive() const;
  bool started() const { return started_.load(); }
  const std::string& thread_name() const { return thread_name_; }

 protected:
  // The thread's work. Exceptions are logged by the base and end the thread.
  virtual void run() = 0;

 private:
  void finish();

  std::string thread_name_;
  bool daemon_ = false;
  std::atomic<bool> started_{false};
  mutable std::mutex state_mutex_;  // guards finished_
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

}  // namespace trel
