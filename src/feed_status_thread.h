// FeedStatusThread: the background worker of the package feed status. 30 s after it starts, and
// then 3600 s after each pass has ended (settings INITIAL_DELAY, INTERVAL_DELAY), it compares the
// installed versions of the maker's packages with those the product's archive offers and keeps the
// result in its record. One worker per process lives in the configs slot FEED_STATUS_THREAD; the
// package status resource reads the record from any thread through feed_status().
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/thread_base.h"

namespace trel {

class FeedStatusThread : public ThreadBase {
 public:
  // Missing-version texts of the record's "available" values.
  static constexpr std::string_view UNABLE_TO_CONNECT_STR = "Unable to connect to PPA";
  static constexpr std::string_view NOT_AVAILABLE_STR = "Not available";

  // A worker with an empty record, not started. Reads the host's release data first, so a missing
  // release file fails the construction (and the service's loading).
  FeedStatusThread();

  // A copy of the record: {} before the first completed pass, then "status", "packages",
  // "attempted_connection_at" and, once every name had an archive version, "updated_at".
  // Never waits for a pass. Thread-safe.
  nlohmann::ordered_json feed_status() const;

  // One pass: reads the archive and the installed packages, then writes the record. An unreadable
  // archive is recorded; any other error leaves the record unchanged and is thrown. Called by the
  // worker's own thread (tests may call it on a worker that is not started).
  void get_feed_status();

 protected:
  void run() override;

 private:
  // The worker's loop: the initial wait, then a pass and the interval wait, without end. An error
  // of a pass is logged and the schedule goes on.
  void data_generator();

  bool initial_check_ = true;        // only the worker's thread reads or writes it
  mutable std::mutex record_mutex_;  // guards feed_status_; held only to copy or write it
  nlohmann::ordered_json feed_status_ = nlohmann::ordered_json::object();
};

// The local date and time of `when` as "YYYY-MM-DD HH:MM:SS.ffffff" (without ".ffffff" when the
// microseconds are zero).
std::string feed_status_time_text(std::chrono::system_clock::time_point when);

}  // namespace trel
