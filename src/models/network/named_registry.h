// NamedRegistry: a map from network name to value that keeps the order of insertion, each member
// one locked step, for the class-level registries of the network model.
//
// Thread-safety: every member may be called from any thread; its own mutex is held for one call
// only and never while another lock is taken.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trel::models {

// A map from name to value that keeps the order of insertion: replacing the value of a present name
// keeps its place, a name removed and added again goes to the end. Each member is one locked step.
template <typename T>
class NamedRegistry {
 public:
  // The value under `name`, or a default-constructed T (null) when absent.
  T get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(name);
    return it == index_.end() ? T{} : it->second->second;
  }
  bool contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return index_.contains(name);
  }
  // Sets the value of `name`, replacing a present one in place.
  void put(const std::string& name, T value) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(name); it != index_.end()) {
      it->second->second = std::move(value);
    } else {
      add(name, std::move(value));
    }
    ++version_;
  }
  // Adds `name` with `value` only when absent; true when it was added.
  bool put_if_absent(const std::string& name, T value) {
    std::lock_guard lock(mutex_);
    if (index_.contains(name)) return false;
    add(name, std::move(value));
    ++version_;
    return true;
  }
  // Replaces the value of `name` only while it still equals `expected` (absent counts as T{}).
  bool replace_if(const std::string& name, const T& expected, T value) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(name); it != index_.end()) {
      if (!(it->second->second == expected)) return false;
      it->second->second = std::move(value);
    } else {
      if (!(expected == T{})) return false;
      add(name, std::move(value));
    }
    ++version_;
    return true;
  }
  // Removes `name` only while its value equals `expected`; true when it was removed.
  bool erase_if(const std::string& name, const T& expected) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end() || !(it->second->second == expected)) return false;
    entries_.erase(it->second);
    index_.erase(it);
    ++version_;
    return true;
  }
  // Removes `name`; true when it was present.
  bool erase(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    ++version_;
    return true;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(index_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(index_.size());
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
  }
  // The values with the version they belong to, in one locked step.
  std::pair<std::vector<T>, std::uint64_t> versioned_values() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(index_.size());
    for (const auto& entry : entries_) out.push_back(entry.second);
    return {std::move(out), version_};
  }
  // Raised by every change of the entries (an insertion, a removal, a value replaced), so that a
  // caller that kept something derived from the entries can tell whether it still holds.
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

 private:
  using Entries = std::list<std::pair<std::string, T>>;

  void add(const std::string& name, T value) {
    entries_.emplace_back(name, std::move(value));
    index_.emplace(name, std::prev(entries_.end()));
  }

  mutable std::mutex mutex_;
  // In insertion order, and by name, so that each single lookup, insertion or removal costs the
  // same however many names there are.
  Entries entries_;
  std::unordered_map<std::string, typename Entries::iterator> index_;
  std::uint64_t version_ = 0;
};

}  // namespace trel::models
