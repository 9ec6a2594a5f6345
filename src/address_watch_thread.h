// AddressWatchThread: the process-wide listener for device discovery datagrams, and the table of
// the devices it has heard (`devices`), which the link report and the pending-devices resources
// read. The table exists once per process, is empty when the service starts and is never cleared.
// So far the module holds the table alone; the class gains its construction and thread body with
// the receive loop, which is the table's one writer.
//
// HeardDevices is thread-safe: the watcher thread writes entries, request threads read copies;
// each operation holds the table's own mutex for that operation alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread_base.h"

namespace trel {

// One entry of the heard-devices table: the device's latest datagram, or a blanked entry once the
// device has been silent too long (ip and ifc empty, no port).
struct HeardDevice {
  double time = 0;                     // when the entry was written, seconds since the epoch
  std::string ip;                      // the sender's IPv4 address, dotted; empty when blanked
  std::optional<std::uint16_t> port;   // the sender's UDP port; none when blanked
  std::string ifc;                     // the receiving interface's name; empty when unknown or blanked

  bool operator==(const HeardDevice&) const = default;
};

// The heard-devices table: device serial number text to its entry, in the order in which each
// serial was first stored. Entries are replaced whole and never removed.
class HeardDevices {
 public:
  using Entries = std::vector<std::pair<std::string, HeardDevice>>;

  // Stores `entry` under `serial`: a new serial goes last, a known one keeps its place.
  void store(const std::string& serial, HeardDevice entry);
  // A copy of every entry, in first-heard order: one consistent state of the table.
  Entries copy() const;

 private:
  mutable std::mutex mutex_;  // guards entries_ and index_
  Entries entries_;           // in first-heard order
  std::unordered_map<std::string, std::size_t> index_;  // serial to its position in entries_
};

class AddressWatchThread : public ThreadBase {
 public:
  // The process-wide heard-devices table; created on first use, never destroyed.
  static HeardDevices& devices();
};

}  // namespace trel
