/*
 * Merges the archive's package versions and the installed ones into one JSON record, over and over
 * on a timer. A pass builds its result in local variables and takes the record's lock only for the
 * closing writes, so readers get a whole record from one pass. Values of the previous record feed
 * the next one, which lets a version once seen outlast an archive outage.
 */
#include "feed_status_thread.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "feed_status.h"
#include "platform/configs.h"

namespace trel {

FeedStatusThread::FeedStatusThread() : ThreadBase("feed_status_thread") { feed_status::RELEASE_DATA(); }

nlohmann::ordered_json FeedStatusThread::feed_status() const {
  std::lock_guard lock(record_mutex_);
  return feed_status_;
}

std::string feed_status_time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // The remainder is negative for times before the epoch, so it is shifted into 0..999999: at
  // -0.25 s it goes from -250000 to 750000, and taking that off `when` leaves exactly -1 s. With
  // the fraction gone, to_time_t has nothing to round.
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::time_t seconds = system_clock::to_time_t(when - microseconds(micros));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return micros ? fmt::format("{}.{:06d}", text, micros) : std::string(text);
}

void FeedStatusThread::get_feed_status() {
  std::map<std::string, std::string> ppa_versions;
  std::vector<std::string> ppa_packages;
  try {
    // Before "::" the lookup skips functions, so this names the namespace although the method
    // feed_status() hides it elsewhere in the class.
    feed_status::Ppa ppa;
    ppa_versions = ppa.head_versions();
    ppa_packages = ppa.names();
  } catch (const feed_status::PpaUnavailable&) {
    ppa_versions.clear();
    ppa_packages.clear();
  }

  feed_status::Dpkg dpkg;
  std::map<std::string, std::string> dpkg_versions = dpkg.head_versions();

  // The set lists a name found on both sides once and fixes the record's order: sorted by name.
  std::set<std::string> known_packages(ppa_packages.begin(), ppa_packages.end());
  for (std::string& name : dpkg.names()) known_packages.insert(std::move(name));

  const std::string_view ppa_missing_data_str = ppa_packages.empty() ? UNABLE_TO_CONNECT_STR : NOT_AVAILABLE_STR;
  // Copied before the lock below is taken: feed_status() locks the same non-recursive mutex. The
  // pointers previous_available returns point into this copy.
  const nlohmann::ordered_json previous = feed_status();
  auto previous_available = [&](const std::string& name) -> const nlohmann::ordered_json* {
    auto list = previous.find("packages");
    if (list == previous.end() || !list->is_array()) return nullptr;
    for (const auto& entry : *list) {
      if (!entry.is_object() || entry.size() != 1 || !entry.contains(name)) continue;
      const auto& value = entry.at(name);
      if (value.is_object() && value.contains("available")) return &value.at("available");
    }
    return nullptr;
  };

  nlohmann::ordered_json packages = nlohmann::ordered_json::array();
  bool all_found = true;
  for (const std::string& name : known_packages) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    if (auto it = ppa_versions.find(name); it != ppa_versions.end()) {
      value["available"] = it->second;
    } else {
      all_found = false;
      // With "2.1" recorded earlier and the archive now out of reach, "2.1" stays; the
      // missing-data text serves only names without an earlier value.
      const nlohmann::ordered_json* kept = previous_available(name);
      value["available"] = kept ? *kept : nlohmann::ordered_json(std::string(ppa_missing_data_str));
    }
    auto current = dpkg_versions.find(name);
    value["current"] = current == dpkg_versions.end() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(current->second);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry[name] = std::move(value);
    packages.push_back(std::move(entry));
  }

  const std::string now = feed_status_time_text(std::chrono::system_clock::now());
  std::lock_guard lock(record_mutex_);
  feed_status_["status"] = "success";
  feed_status_["packages"] = std::move(packages);
  feed_status_["attempted_connection_at"] = now;
  // After a pass with a gap, the older time stays beside the newer "attempted_connection_at".
  if (all_found) feed_status_["updated_at"] = now;
}

void FeedStatusThread::data_generator() {
  auto logger = log::get("feed_status_thread");
  while (true) {
    if (initial_check_) {
      std::this_thread::sleep_for(std::chrono::seconds(configs::INITIAL_DELAY()));
      initial_check_ = false;
    }
    try {
      get_feed_status();
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(logger, "feed status pass failed: {}", e.what());
    } catch (...) {
      TREL_LOG_ERROR(logger, "feed status pass failed with an unknown error");
    }
    // Outside the try block, so a failed pass also waits the full interval before the next.
    std::this_thread::sleep_for(std::chrono::seconds(configs::INTERVAL_DELAY()));
  }
}

void FeedStatusThread::run() { data_generator(); }

}  // namespace trel
