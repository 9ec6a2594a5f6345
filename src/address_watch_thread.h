// AddressWatchThread: the process-wide listener for device discovery datagrams, and the table of
// the devices it has heard (`devices`), which the link report and the pending-devices resources
// read. The table exists once per process, is empty when the service starts and is never cleared.
//
// The thread (one per process, made by the application at start-up, a background thread with no
// stop request) listens on the discovery group and port of the settings BXP_DISCOVERY_GROUP and
// BXP_DISCOVERY_PORT, handles one datagram per pass and waits at most 100 ms per pass. When no
// device has been accepted for ADDRESS_WATCH_REBIND_SECONDS it joins the group again on every
// IPv4 address the host has then; when it accepts a datagram, at most once every
// ADDRESS_WATCH_BLANK_SECONDS, it blanks the devices silent for longer than that. Both periods are
// measured on the steady clock; the table's "time" is wall-clock time. A datagram that does not
// decode or whose handling fails is logged (rate-limited) and passed over; a listen socket that
// fails is rebuilt after a growing pause (up to ADDRESS_WATCH_MAX_BACKOFF_SECONDS).
//
// HeardDevices is thread-safe: the watcher thread writes entries, request threads read copies;
// each operation holds the table's own mutex for that operation alone. handle_bxp_data runs on
// the watcher's own thread only (tests may call it on an object that was never started).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bxp/bxp.h"
#include "common/thread_base.h"
#include "outside/trel_zerk_wrapper.h"

namespace trel {

// Capability bits of a WiredDiscoveryV1 item: its payload carries a vendor and a product byte
// (bit 58), and two bytes precede them (bit 63).
inline constexpr std::uint64_t WIRED_DISCOVERY_ANTENNA_DELAY_CAPABILITY = std::uint64_t{1} << 63;
inline constexpr std::uint64_t WIRED_DISCOVERY_VIRTUAL_VID_PID_CAPABILITY = std::uint64_t{1} << 58;

// One entry of the heard-devices table: the device's latest datagram, or a blanked entry once the
// device has been silent too long (ip and ifc empty, no port).
struct HeardDevice {
  double time = 0;                    // when the entry was written, seconds since the epoch
  std::string ip;                     // the sender's IPv4 address, dotted; empty when blanked
  std::optional<std::uint16_t> port;  // the sender's UDP port; none when blanked
  std::string ifc;                    // the receiving interface's name; empty when unknown or blanked

  bool operator==(const HeardDevice&) const = default;
};

// The entry as its JSON map: {"time", "ip", "port", "ifc"}, with "port" the empty text when none.
nlohmann::ordered_json to_json(const HeardDevice& entry);

// The heard-devices table: device serial number text to its entry, in the order in which each
// serial was first stored. Entries are replaced whole. It holds at most MAX_HEARD_DEVICES serials:
// when full, a new serial takes the place (in that order too) of the entry written least recently,
// blanked entries (empty ip) before live ones, so that a flood of made-up serials can never keep
// a genuine device out. Every operation but copy() takes constant time.
class HeardDevices {
 public:
  using Entries = std::vector<std::pair<std::string, HeardDevice>>;

  // Stores `entry` under `serial`: a new serial goes last, a known one keeps its place. Returns
  // the serial whose entry a new serial replaced because the table was full, else none.
  std::optional<std::string> store(const std::string& serial, HeardDevice entry);
  // A copy of every entry, in first-heard order: one consistent state of the table.
  Entries copy() const;
  // The entry of one serial, if stored.
  std::optional<HeardDevice> find(const std::string& serial) const;

 private:
  using Recency = std::list<std::size_t>;  // positions in entries_, least recently written first
  struct Slot {
    bool blanked;             // which recency list holds the position
    Recency::iterator place;  // the position's node in that list
  };
  // Puts position `at` last in the recency list that its entry now belongs to.
  void touch(std::size_t at);

  mutable std::mutex mutex_;  // guards every member below
  Entries entries_;           // in first-heard order
  std::vector<Slot> slots_;   // one per entry, same positions
  Recency live_, blanked_;
  std::unordered_map<std::string, std::size_t> index_;  // serial to its position in entries_
};

class AddressWatchThread : public ThreadBase {
 public:
  // Serial texts with this opening are instance ids of network programs, never devices.
  static constexpr std::string_view lumend_instance_id_prefix = "FE:";
  // Receive buffer: any UDP datagram whole.
  static constexpr std::size_t data_reception_size = 65535;

  // The process-wide heard-devices table; created on first use, never destroyed.
  static HeardDevices& devices();
  // The process-wide device lookup that decides which devices to ignore; never destroyed.
  static TrelZerk& zerk();

  // Starts the silence clock and makes the packet decoder know the discovery items; opens nothing.
  AddressWatchThread();

  // Handles one decoded datagram from `address` (IPv4 text, UDP port) received on `ifc`: ignores
  // instance ids and devices that zerk() names; else stores a live entry, hands it to the cache
  // keeper of CACHE_KEEPER_THREAD (every network that caches the serial) and, at most once every
  // blanking period, blanks and hands over every device silent for longer. Throws (after what was
  // done stays done) when the packet's items are malformed (a WiredDiscoveryV1 payload too short
  // for its capability bits) or the cache keeper slot is empty.
  void handle_bxp_data(const bxp::BXP& bxp_packet, const std::pair<std::string, std::uint16_t>& address,
                       const std::string& ifc);

  // The virtual vendor/product value of a packet: the first ImageCensusV2 item's (vid << 8) | pid,
  // else the first WiredDiscoveryV1 item's payload bytes when its bit 58 is set, else 0.
  static std::uint32_t virtual_vidpid(const bxp::BXP& bxp_packet);

  // Datagrams passed over because they did not decode or their handling failed; entries that a
  // new serial replaced in the full table. Any thread.
  std::uint64_t rejected_datagrams() const { return rejected_.load(); }
  std::uint64_t evicted_serials() const { return evicted_.load(); }

 protected:
  // Runs data_generator; when it fails, logs the failure and rebuilds after a growing pause.
  void run() override;
  // One life of the listen socket: builds it and receives for ever; throws on a socket error.
  virtual void data_generator();

 private:
  using Clock = std::chrono::steady_clock;
  void prune(Clock::time_point now, double wall_now);
  void hand_to_cache(const std::string& serial, const HeardDevice& entry) const;

  // State of the watcher's own thread (or of the one test thread that calls handle_bxp_data).
  Clock::time_point last_heard_time_;                            // last accepted device, renewal or construction
  std::optional<Clock::time_point> last_pruned_time_;            // none until the first blanking pass
  std::unordered_map<std::string, Clock::time_point> heard_at_;  // serial to its last live entry
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> evicted_{0};
  Clock::time_point last_reject_log_{};
  Clock::time_point last_eviction_log_{};
};

}  // namespace trel
