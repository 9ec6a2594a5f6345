// trel_zerk_wrapper: the least stand-in of the outside device lookup `TrelZerk`, which tells the
// discovery listener which devices to ignore. It answers from a set of ignore rules, empty at
// first, so a plain service ignores no device; a rule names a serial number (its 32-bit value)
// and a virtual vendor/product value. Thread-safe: rules may be added from any thread while the
// listener asks.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace trel {

class TrelZerk {
 public:
  // True when a rule names exactly this serial number and virtual vendor/product value.
  bool get(std::uint32_t serial_number, std::uint32_t virtual_vidpid) const;
  // Adds the rule (serial_number, virtual_vidpid).
  void ignore(std::uint32_t serial_number, std::uint32_t virtual_vidpid);

 private:
  mutable std::mutex mutex_;                                 // guards rules_
  std::set<std::pair<std::uint32_t, std::uint32_t>> rules_;  // (serial, vidpid) pairs to ignore
};

}  // namespace trel
