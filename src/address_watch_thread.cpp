#include "address_watch_thread.h"

namespace trel {

void HeardDevices::store(const std::string& serial, HeardDevice entry) {
  std::lock_guard lock(mutex_);
  auto [it, added] = index_.try_emplace(serial, entries_.size());
  if (added) {
    entries_.emplace_back(serial, std::move(entry));
  } else {
    entries_[it->second].second = std::move(entry);
  }
}

HeardDevices::Entries HeardDevices::copy() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

HeardDevices& AddressWatchThread::devices() {
  static HeardDevices* table = new HeardDevices();  // outlives every thread that reads it
  return *table;
}

}  // namespace trel
