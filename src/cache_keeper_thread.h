// CacheKeeperThread: the process's one device data cache. Producers (the address watch thread, each
// network's device health thread) call push_data from any thread; it keeps the cacheable
// properties, stamps them and queues one message without ever waiting, dropping it when
// MAX_MESSAGE_QUEUE_LEN messages wait. The keeper's own thread (start()) applies the messages in
// queue order through update_cache; request threads read copies and delete under the cache lock.
// The constructor loads the newest snapshot file that reads back correctly and starts the snapshot
// saver, a background thread that saves every WRITE_TO_DISK_INTERVAL_SECONDS.
// Construct with std::make_shared; every public member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cache_keeper.h"
#include "common/thread_base.h"

namespace trel {

namespace cache_keeper {

// One pushed update, owned by the queue between push_data and the consumer.
struct Message {
  std::string trelnet_name;
  std::string device_serial_number;
  nlohmann::ordered_json cached_data;  // the kept properties, "timestamp" last
  bool update_all_trelnets = false;
};

// Bounded first-in-first-out queue for many producers and one consumer. put never waits (it fails
// at once when full); take waits for a message at most the given time. A ring of cells, each with
// a sequence number that tells producers and the consumer whose turn the cell is; the consumer
// sleeps on a futex only when the ring is empty, and a producer wakes it only then.
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Queues `message`; false (and `message` untouched) when `capacity` messages already wait.
  bool put(Message&& message);
  // The oldest message, or none when none arrived within `timeout`. One consumer thread only.
  std::optional<Message> take(std::chrono::milliseconds timeout);
  // Messages waiting now.
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> sequence;  // == position: free for the producer of that position;
                                          // == position + 1: holds its message for the consumer
    std::optional<Message> message;
  };
  std::optional<Message> try_take();

  const std::size_t capacity_;   // messages that may wait at once
  const std::size_t ring_size_;  // capacity_ + 1 cells
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> put_position_{0};
  alignas(64) std::atomic<std::uint64_t> take_position_{0};  // written by the consumer only
  alignas(64) std::atomic<bool> consumer_sleeping_{false};
  std::atomic<std::uint32_t> wake_count_{0};  // the futex word the consumer sleeps on
};

}  // namespace cache_keeper

class CacheKeeperThread : public ThreadBase {
 public:
  static constexpr std::string_view DESCRIPTION = " The class for managing the device data cache.";
  static constexpr std::string_view TIMESTAMP_KEY = cache_keeper::TIMESTAMP_KEY;
  static constexpr std::string_view TRELNET_NAME_KEY = cache_keeper::TRELNET_NAME_KEY;
  static constexpr std::string_view SERIAL_NUMBER_KEY = cache_keeper::SERIAL_NUMBER_KEY;
  static constexpr std::string_view CACHED_DATA = cache_keeper::CACHED_DATA;
  static constexpr std::string_view UPDATE_ALL_TRELNETS_KEY = cache_keeper::UPDATE_ALL_TRELNETS_KEY;
  // Lines written to standard output for a failed save and for a snapshot that does not load.
  static constexpr std::string_view SAVE_ERROR_TEXT = "Error during periodic cache save: ";
  static constexpr std::string_view LOAD_ERROR_TEXT = "Error when trying to load ";
  static constexpr std::string_view LOAD_ERROR_SEPARATOR = ". Error: ";

  // Makes the queue (capacity MAX_MESSAGE_QUEUE_LEN), loads the newest valid snapshot and starts
  // the snapshot saver. Throws when the snapshot directory cannot be created or listed.
  CacheKeeperThread();

  // Queues the cacheable properties of `data_to_cache` (a JSON object, else BadRequest) in their
  // order, then "timestamp" with the time of the call. Never waits; dropped silently when full.
  void push_data(const std::string& trelnet_name, const std::string& device_serial_number,
                 const nlohmann::json& data_to_cache, bool to_update_all_trelnets = false);
  void push_data(const std::string& trelnet_name, const std::string& device_serial_number,
                 const nlohmann::ordered_json& data_to_cache, bool to_update_all_trelnets = false);

  // Merges `properties` (a JSON object) into the device: with the flag, in every network that
  // holds the serial (creating nothing); without it, in the named network, created as needed.
  void update_cache(const std::string& trelnet_name, const std::string& device_serial_number,
                    const nlohmann::ordered_json& properties, bool to_update_all_trelnets);
  // The consumer's step for one queue message: update_cache with its fields, moving the values
  // into the cache where only one device changes. Called by run(); public for the benchmark.
  void apply_message(cache_keeper::Message&& message);
  // A copy of the network's devices (serial -> properties), or none when the network is not cached.
  std::optional<nlohmann::ordered_json> get_cache_for_trelnet(const std::string& trelnet_name) const;
  // Removes one device; the network goes too when it was its last. Absent entries change nothing.
  void delete_cached_data_for_device(const std::string& trelnet_name, const std::string& device_key);
  // Removes a network with all its devices; an absent network changes nothing.
  void delete_cached_data_for_trelnet(const std::string& trelnet_name);

  // Writes one snapshot of the current cache (without "ip") into the rotation's file. Throws on
  // any failure; the live cache and the other snapshot files are left as they were.
  void save_snapshot();
  // Sets the cache to the most recently modified snapshot that loads, else empty; one line on
  // standard output for each file that fails. Run by the constructor.
  void load_latest_snapshot();

  bool is_write_to_disk_set() const;
  // The saver saves at its wake-ups only while this is true (true from construction).
  void set_write_to_disk(bool to_write);

  // Messages waiting in the queue now.
  std::size_t queued_messages() const { return message_queue_.size(); }

 protected:
  // The consumer: takes a message (waiting at most 1 s) and applies it, for the life of the
  // process. A failure to apply one message is logged and the loop goes on.
  void run() override;

 private:
  // What the snapshot saver shares with the keeper; the saver holds it only weakly, so it ends
  // at its next wake-up once the keeper is gone.
  struct Cache {
    mutable std::mutex lock;  // guards device_cache_dict; a leaf lock
    cache_keeper::CacheMap device_cache_dict;
    std::atomic<bool> is_write_to_disk{true};
  };
  static void save_snapshot(Cache& cache);
  static void save_cache_periodically(std::weak_ptr<Cache> cache);
  template <typename Json>
  void push(const std::string& trelnet_name, const std::string& device_serial_number, const Json& data_to_cache,
            bool to_update_all_trelnets);

  cache_keeper::MessageQueue message_queue_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace trel
