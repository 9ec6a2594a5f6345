/*
 * Moves device updates from many producer threads into one map behind a single lock, with a
 * bounded queue between them so that producers never wait for that lock. push filters and stamps
 * the properties and queues them; run takes messages one at a time and merges them into the map.
 * Reads, deletes and snapshot encoding take the same lock, while compression and file writing go
 * on without it. The map lives in a shared Cache object, which the detached saver holds only
 * weakly between saves.
 */
#include "cache_keeper_thread.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/log.h"
#include "platform/configs.h"

namespace trel {

namespace cache_keeper {

namespace {

// Sleeps while word still equals expected: the kernel compares the two before sleeping and returns
// at once on a difference. The result is ignored, so the caller must re-check its condition after
// each return.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  const auto ns = timeout.count();
  // FUTEX_WAIT takes a relative time: 1500000000 ns becomes 1 s and 500000000 ns.
  std::timespec ts{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

MessageQueue::MessageQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), ring_size_(capacity_ + 1), cells_(std::make_unique<Cell[]>(ring_size_)) {
  // Cell i starts free for position i; capacity 2, for example, gives three cells with the
  // sequences 0, 1 and 2.
  for (std::size_t i = 0; i < ring_size_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool MessageQueue::put(Message&& message) {
  std::uint64_t position = put_position_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    // The ring has one cell more than the capacity, so that a cell's "holds a message" sequence
    // (position + 1) never equals the "free" sequence of the next position that maps to it; the
    // count of waiting messages is bounded here. A stale take position only refuses early.
    if (position - take_position_.load(std::memory_order_acquire) >= capacity_) return false;
    cell = &cells_[position % ring_size_];
    const std::uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::int64_t>(sequence - position);
    if (lag == 0) {
      // Winning the exchange makes this producer the sole owner of the cell; a failed one reloads
      // position, and the loop checks again.
      if (put_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      return false;  // the consumer has not yet freed this cell: the ring is full
    } else {
      position = put_position_.load(std::memory_order_relaxed);
    }
  }
  cell->message.emplace(std::move(message));
  // Sequentially consistent with the consumer's flag store and its re-check: either it sees this
  // message before it sleeps, or this producer sees it sleeping and wakes it.
  cell->sequence.store(position + 1, std::memory_order_seq_cst);
  if (consumer_sleeping_.load(std::memory_order_seq_cst)) {
    // Changing the count before the wake covers a consumer that has set its flag but is not yet
    // asleep: its futex_wait then finds a different value and returns.
    wake_count_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(wake_count_);
  }
  return true;
}

std::optional<Message> MessageQueue::try_take() {
  const std::uint64_t position = take_position_.load(std::memory_order_relaxed);
  Cell& cell = cells_[position % ring_size_];
  // A position that is claimed but not yet published also reads as empty, so later messages wait
  // behind it and the order holds.
  if (cell.sequence.load(std::memory_order_seq_cst) != position + 1) return std::nullopt;
  std::optional<Message> out(std::move(cell.message));
  cell.message.reset();
  take_position_.store(position + 1, std::memory_order_release);
  // Frees the cell for the next round: with three cells, position 0 leaves sequence 3, which the
  // producer of position 3 expects.
  cell.sequence.store(position + ring_size_, std::memory_order_release);
  return out;
}

std::optional<Message> MessageQueue::take(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto message = try_take()) return message;
    consumer_sleeping_.store(true, std::memory_order_seq_cst);
    // Read before the second try_take, so that a message published after that check changes the
    // count and the wait below does not sleep through it.
    const std::uint32_t seen = wake_count_.load(std::memory_order_seq_cst);
    if (auto message = try_take()) {
      consumer_sleeping_.store(false, std::memory_order_relaxed);
      return message;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // The deadline is fixed on entry, so early wake-ups do not lengthen the wait, and futex_wait
    // never gets a negative time.
    if (left <= std::chrono::nanoseconds::zero()) {
      consumer_sleeping_.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    futex_wait(wake_count_, seen, left);
    consumer_sleeping_.store(false, std::memory_order_relaxed);
  }
}

std::size_t MessageQueue::size() const {
  // The take position is read first; both may advance before put is read, so the difference can
  // exceed the capacity and is clamped.
  const std::uint64_t taken = take_position_.load(std::memory_order_acquire);
  const std::uint64_t put = put_position_.load(std::memory_order_acquire);
  return put > taken ? static_cast<std::size_t>(std::min<std::uint64_t>(put - taken, capacity_)) : 0;
}

}  // namespace cache_keeper

namespace {

// One line on standard output in a single write, so that lines of several threads never mix.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

CacheKeeperThread::CacheKeeperThread()
    : ThreadBase("cache_keeper_thread"),
      message_queue_(configs::MAX_MESSAGE_QUEUE_LEN()),
      cache_(std::make_shared<Cache>()) {
  load_latest_snapshot();
  // The saver is detached and can outlive the keeper, so it gets a weak pointer to the cache and
  // not this.
  std::thread(save_cache_periodically, std::weak_ptr<Cache>(cache_)).detach();
}

template <typename Json>
void CacheKeeperThread::push(const std::string& trelnet_name, const std::string& device_serial_number,
                             const Json& data_to_cache, bool to_update_all_trelnets) {
  if (!data_to_cache.is_object()) throw BadRequest("the data to cache must be a map");
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  auto& object = kept.get_ref<nlohmann::ordered_json::object_t&>();
  // The source's keys are unique and "timestamp" is not cacheable: append without searching.
  for (auto it = data_to_cache.begin(); it != data_to_cache.end(); ++it) {
    if (cache_keeper::is_cacheable(it.key())) object.emplace_back(it.key(), nlohmann::ordered_json(it.value()));
  }
  // Added even when no property was kept, so such a push still updates the device's time.
  object.emplace_back(std::string(TIMESTAMP_KEY), cache_keeper::time_stamp(std::chrono::system_clock::now()));
  message_queue_.put({trelnet_name, device_serial_number, std::move(kept), to_update_all_trelnets});
}

void CacheKeeperThread::push_data(const std::string& trelnet_name, const std::string& device_serial_number,
                                  const nlohmann::json& data_to_cache, bool to_update_all_trelnets) {
  push(trelnet_name, device_serial_number, data_to_cache, to_update_all_trelnets);
}

void CacheKeeperThread::push_data(const std::string& trelnet_name, const std::string& device_serial_number,
                                  const nlohmann::ordered_json& data_to_cache, bool to_update_all_trelnets) {
  push(trelnet_name, device_serial_number, data_to_cache, to_update_all_trelnets);
}

void CacheKeeperThread::run() {
  auto logger = log::get(thread_name());
  for (;;) {
    std::optional<cache_keeper::Message> message = message_queue_.take(std::chrono::seconds(1));
    if (!message) continue;
    // apply_message moves only cached_data out, so both names are still intact for the log line
    // below.
    try {
      apply_message(std::move(*message));
    } catch (const std::exception& e) {
      // One bad message must not stop every later update.
      TREL_LOG_ERROR(logger, "cannot apply the update of {} in {}: {}", message->device_serial_number,
                     message->trelnet_name, e.what());
    }
  }
}

void CacheKeeperThread::apply_message(cache_keeper::Message&& message) {
  // update_cache locks the mutex itself, so this branch must return before the lock below; it also
  // rejects a non-object before a network or device entry is created.
  if (message.update_all_trelnets || !message.cached_data.is_object()) {
    update_cache(message.trelnet_name, message.device_serial_number, message.cached_data, message.update_all_trelnets);
    return;
  }
  // One device to change: the message's values move into the cache instead of being copied.
  std::lock_guard guard(cache_->lock);
  cache_->device_cache_dict.get_or_add(message.trelnet_name)
      .get_or_add(message.device_serial_number)
      .merge(std::move(message.cached_data));
}

void CacheKeeperThread::update_cache(const std::string& trelnet_name, const std::string& device_serial_number,
                                     const nlohmann::ordered_json& properties, bool to_update_all_trelnets) {
  if (!properties.is_object()) throw BadRequest("the properties to cache must be a map");
  std::lock_guard guard(cache_->lock);
  auto& cache = cache_->device_cache_dict;
  if (to_update_all_trelnets) {
    // Only devices already cached are changed; nothing is created.
    cache.for_each([&](const std::string&, cache_keeper::DeviceMap& devices) {
      // The same properties may go into several devices, so they are passed on without being
      // moved.
      if (auto* device = devices.find(device_serial_number)) device->merge(properties);
    });
    return;
  }
  auto& devices = cache.get_or_add(trelnet_name);
  devices.get_or_add(device_serial_number).merge(properties);
}

std::optional<nlohmann::ordered_json> CacheKeeperThread::get_cache_for_trelnet(const std::string& trelnet_name) const {
  std::lock_guard guard(cache_->lock);
  const auto* devices = cache_->device_cache_dict.find(trelnet_name);
  if (!devices) return std::nullopt;
  return cache_keeper::to_json(*devices);
}

void CacheKeeperThread::delete_cached_data_for_device(const std::string& trelnet_name, const std::string& device_key) {
  std::lock_guard guard(cache_->lock);
  auto* devices = cache_->device_cache_dict.find(trelnet_name);
  if (!devices || !devices->erase(device_key)) return;
  if (devices->empty()) cache_->device_cache_dict.erase(trelnet_name);
}

void CacheKeeperThread::delete_cached_data_for_trelnet(const std::string& trelnet_name) {
  std::lock_guard guard(cache_->lock);
  cache_->device_cache_dict.erase(trelnet_name);
}

void CacheKeeperThread::save_snapshot(Cache& cache) {
  // The lock is held only while the live map is walked into its filtered encoding (the copy);
  // compressing and writing run without it.
  std::vector<std::uint8_t> encoded;
  {
    std::lock_guard guard(cache.lock);
    encoded = cache_keeper::encode_cache(cache.device_cache_dict, cache_keeper::SNAPSHOT_FILTERED_KEYS);
  }
  // Compression runs first, so if it throws, no snapshot file has been touched.
  cache_keeper::write_snapshot(cache_keeper::compress_snapshot(encoded));
}

void CacheKeeperThread::save_snapshot() { save_snapshot(*cache_); }

void CacheKeeperThread::save_cache_periodically(std::weak_ptr<Cache> weak) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(configs::WRITE_TO_DISK_INTERVAL_SECONDS()));
    // The strong pointer keeps the cache alive during this pass and is released before the next
    // sleep.
    std::shared_ptr<Cache> cache = weak.lock();
    if (!cache) return;
    if (!cache->is_write_to_disk.load()) continue;
    // An exception that left this thread function would end the process, so both handlers report
    // it and let the loop go on.
    try {
      save_snapshot(*cache);
    } catch (const std::exception& e) {
      print_line(std::string(SAVE_ERROR_TEXT) + e.what());
    } catch (...) {
      print_line(std::string(SAVE_ERROR_TEXT) + "unknown error");
    }
  }
}

void CacheKeeperThread::load_latest_snapshot() {
  for (const std::string& path : cache_keeper::get_snapshots(true)) {
    std::string failure;
    {
      std::lock_guard guard(cache_->lock);
      try {
        // The map is replaced only after the file has been read and converted, so a failing file
        // leaves it unchanged and the next older one is tried.
        cache_->device_cache_dict = cache_keeper::cache_from_json(cache_keeper::load_individual_snapshot(path));
        return;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    print_line(std::string(LOAD_ERROR_TEXT) + path + std::string(LOAD_ERROR_SEPARATOR) + failure);
  }
  // Reached when there are no files or none loads; a later call also discards what the map held.
  std::lock_guard guard(cache_->lock);
  cache_->device_cache_dict = cache_keeper::CacheMap();
}

bool CacheKeeperThread::is_write_to_disk_set() const { return cache_->is_write_to_disk.load(); }

// Takes effect at the saver's next check; a save already running is not stopped.
void CacheKeeperThread::set_write_to_disk(bool to_write) { cache_->is_write_to_disk.store(to_write); }

}  // namespace trel
