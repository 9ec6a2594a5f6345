// The device data cache's contents and its snapshot files, without threads or locks:
//   - the cache map (network name -> device serial number -> property name -> value), each level
//     keeping insertion order, with a hash index on the two outer levels;
//   - the snapshot content: a 14-byte little-endian header ("CACHE", version 2, payload length,
//     CRC-32 of the payload) and a zlib payload holding the map in CBOR, a data-only encoding;
//   - the snapshot file set in CACHED_DEVICE_DATA_DIR, its rotation over MAX_SNAPSHOTS files and
//     the writing of one file through an exclusively created, synced temporary file.
// CacheKeeperThread owns the one live map and its lock. Every function here works only on its
// arguments and the files, so it may be called from any thread on arguments no other thread uses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::cache_keeper {

// Property under which a push stores its time, and the queue message's field names.
inline constexpr std::string_view TIMESTAMP_KEY = "timestamp";
inline constexpr std::string_view TRELNET_NAME_KEY = "trelnet_name";
inline constexpr std::string_view SERIAL_NUMBER_KEY = "device_serial_number";
inline constexpr std::string_view CACHED_DATA = "cached_data";
inline constexpr std::string_view UPDATE_ALL_TRELNETS_KEY = "update_all_trelnets";

// The only device properties that enter the cache, and those left out of snapshot files.
inline constexpr std::array<std::string_view, 7> CACHEABLE_DATA_KEYS = {"ip",    "battery_percent",
                                                                        "flags", "firmware_versions",
                                                                        "x",     "y",
                                                                        "z"};
inline constexpr std::array<std::string_view, 1> SNAPSHOT_FILTERED_KEYS = {"ip"};

// Snapshot header: signature, version byte, payload length (u32), CRC-32 of the payload (u32).
inline constexpr std::string_view FILE_SIG = "CACHE";
inline constexpr std::uint8_t CURRENT_VERSION = 2;
inline constexpr std::string_view HEADER_FORMAT = "<5sBII";
// Bytes of a header laid out by a packing text of counts and the codes s (byte), B (u8), I (u32).
constexpr std::size_t packed_size(std::string_view format) {
  std::size_t size = 0, count = 0;
  for (char c : format.substr(1)) {
    if (c >= '0' && c <= '9') {
      count = count * 10 + static_cast<std::size_t>(c - '0');
      continue;
    }
    size += (count ? count : 1) * (c == 'I' ? 4 : 1);
    count = 0;
  }
  return size;
}
inline constexpr std::size_t HEADER_SIZE = packed_size(HEADER_FORMAT);
static_assert(HEADER_SIZE == 14);

// From this many snapshot files on, a save overwrites the least recently modified one.
inline constexpr std::size_t MAX_SNAPSHOTS = 2;
// The deepest nesting of lists and maps that a snapshot payload may hold (the cache's own three
// levels included); deeper payloads are refused rather than decoded on an ever deeper stack.
inline constexpr std::size_t MAX_SNAPSHOT_NESTING = 64;

// Texts of the snapshot format's own checks.
inline constexpr std::string_view INVALID_FILE_SIGNATURE = "Invalid File Signature.";
inline constexpr std::string_view CHECKSUM_MISMATCH = "Checksum Mismatch.";
inline constexpr std::string_view INCOMPATIBLE_VERSION = "Incompatible Version.";

// A map from text to V that lists its entries in insertion order (a replaced value keeps its
// place; a removed and re-added key goes to the end) and finds a key in constant time.
template <typename V>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using Entries = std::list<Entry>;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(const InsertionOrderedMap& other) : entries_(other.entries_) { reindex(); }
  InsertionOrderedMap& operator=(const InsertionOrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      reindex();
    }
    return *this;
  }
  // Moving keeps the list nodes, so the index's keys stay valid.
  InsertionOrderedMap(InsertionOrderedMap&&) noexcept = default;
  InsertionOrderedMap& operator=(InsertionOrderedMap&&) noexcept = default;

  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The value under `key`, added at the end (made from `args`) when the key is new.
  template <typename... Args>
  V& get_or_add(std::string_view key, Args&&... args) {
    if (V* found = find(key)) return *found;
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    auto last = std::prev(entries_.end());
    index_.emplace(std::string_view(last->first), last);
    return last->second;
  }
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto entry = it->second;
    index_.erase(it);
    entries_.erase(entry);
    return true;
  }
  // Calls f(key, value) for every entry in order; f may change the values, never the keys.
  template <typename F>
  void for_each(F&& f) {
    for (auto& [key, value] : entries_) f(std::as_const(key), value);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename Entries::const_iterator begin() const { return entries_.begin(); }
  typename Entries::const_iterator end() const { return entries_.end(); }

 private:
  void reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(std::string_view(it->first), it);
  }

  Entries entries_;  // the entries in insertion order; the index's keys point into these nodes
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

// A device's properties: a JSON object in insertion order (never null).
using Properties = nlohmann::ordered_json;

// One cached device: its properties, and their CBOR encoding without SNAPSHOT_FILTERED_KEYS kept
// up to date beside them, so that a save copies one block per device instead of walking every
// value while it holds the cache lock.
class Device {
 public:
  Device() : properties_(Properties::object()) { encode(); }
  explicit Device(Properties&& properties);
  const Properties& properties() const { return properties_; }
  const std::vector<std::uint8_t>& snapshot_encoding() const { return encoding_; }
  // Sets each property of `update` (a JSON object), replacing earlier values and keeping the rest.
  void merge(const Properties& update);
  void merge(Properties&& update);

 private:
  void encode();
  Properties properties_;
  std::vector<std::uint8_t> encoding_;
};

// Device serial number -> device.
using DeviceMap = InsertionOrderedMap<Device>;
// Network name -> devices.
using CacheMap = InsertionOrderedMap<DeviceMap>;

// True when `name` is one of CACHEABLE_DATA_KEYS (exact, case-sensitive).
bool is_cacheable(std::string_view name);

// The ISO 8601 UTC text of `when`: "2024-05-01T12:00:00.123456+00:00", without ".ffffff" when the
// microseconds are zero.
std::string time_stamp(std::chrono::system_clock::time_point when);

// A JSON copy of a network's devices (serial number -> properties), sharing nothing with `devices`.
nlohmann::ordered_json to_json(const DeviceMap& devices);
// A JSON copy of the whole cache (network name -> serial number -> properties).
nlohmann::ordered_json to_json(const CacheMap& cache);
// The cache map held by a JSON value of the cache's shape; throws DecodeError on another shape.
CacheMap cache_from_json(nlohmann::ordered_json&& cache);

// Removes every property named in `filtered_keys` from every device of `cache` (a JSON value of
// the cache's shape, changed in place). Network and device entries always stay, also when empty.
void filter_cache(nlohmann::ordered_json& cache, std::span<const std::string_view> filtered_keys);

// One snapshot file's bytes: the header and the compressed payload.
struct SnapshotContent {
  std::array<std::uint8_t, HEADER_SIZE> header{};
  std::vector<std::uint8_t> payload;
};

// The CBOR encoding of the cache with every property named in `filtered_keys` left out: the same
// bytes as encoding a filtered copy, made without the copy, so that a save holds the cache lock
// only for this walk over the live map.
std::vector<std::uint8_t> encode_cache(const CacheMap& cache, std::span<const std::string_view> filtered_keys);

// The snapshot content of an encoded cache: zlib at its default level, then the header with the
// payload's length and CRC-32. Throws EncodeError when `encoded` exceeds MAX_SNAPSHOT_PAYLOAD_BYTES
// (the loader's bound, so that no file is written that a start-up would refuse) or the compressed
// payload exceeds 4 GiB.
SnapshotContent compress_snapshot(const std::vector<std::uint8_t>& encoded);

// The snapshot content of `filtered_cache` (a JSON value of the cache's shape, already filtered).
SnapshotContent build_snapshot_content(const nlohmann::ordered_json& filtered_cache);

// Reads one snapshot file and returns the cache map it holds (a JSON value of the cache's shape).
// Throws with INVALID_FILE_SIGNATURE, CHECKSUM_MISMATCH or INCOMPATIBLE_VERSION for the format's
// checks (the version is checked after the payload decoded), and with a text of its own for a
// short header, a payload over MAX_SNAPSHOT_PAYLOAD_BYTES once decompressed, a payload that does not
// decompress or decode, and file-system errors. Bytes after the payload are never read.
nlohmann::ordered_json load_individual_snapshot(const std::string& path);

// The snapshot directory (CACHED_DEVICE_DATA_DIR without trailing "/"), created with its parents
// when missing.
std::string snapshot_dir();

// The snapshot files (stem + "_*" + extension) of the snapshot directory, created when missing,
// as "dir/name" paths: most recently modified first when `reverse_oldest_sort`, else least recently
// modified first; entries with equal times keep the directory's order. An entry whose modification
// time cannot be read (a dangling link, say) is left out with a warning in the log. Throws on other
// file-system errors.
std::vector<std::string> get_snapshots(bool reverse_oldest_sort = true);

// The index of a snapshot file: the integer after the last "_" of its name without the last
// extension (sign and white space around the digits accepted). Throws DecodeError when none.
long long get_snapshot_file_index(const std::string& path);

// Writes `content` into the file that the rotation chooses and returns its path. Files whose names
// hold no index take no part in the choice. The temporary "<stem>.tmp" is created exclusively (a
// leftover file or link of that name is removed first, never followed), synced, renamed over the
// chosen file, and the directory is synced. Throws StorageError; the other files stay untouched.
std::string write_snapshot(const SnapshotContent& content);

}  // namespace trel::cache_keeper
