// The service's settings: paths, name pieces and switches, each with its installation default and
// overridable by an environment variable of the same name, read again at every call so that the
// value in force at the moment of use counts. Also holds the four process-wide thread slots, written
// once at start-up. Every function is thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/thread_base.h"

namespace trel::configs {

// The value of setting `name`: the environment variable of that name when set, else `fallback`.
std::string setting(const char* name, std::string_view fallback);
// A truth setting: "1", "true", "yes", "on" (any case) are true; unset gives `fallback`.
bool flag(const char* name, bool fallback);
// An integer setting; a value that is not an integer gives `fallback`.
long long integer(const char* name, long long fallback);
// A period setting in seconds: a finite, non-negative decimal number, else `fallback`.
inline double seconds_setting(const char* name, double fallback) {
  const std::string text = setting(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return (end == text.c_str() + text.size() && std::isfinite(value) && value >= 0) ? value : fallback;
}

// Network configurations and their files.
inline std::string TREL_NETWORK_DIR() { return setting("TREL_NETWORK_DIR", "/var/lib/trel/networks"); }
inline std::string TREL_NETWORK_EXT() { return setting("TREL_NETWORK_EXT", ".trel"); }
inline std::string BASE_NETWORK_FILE() { return setting("BASE_NETWORK_FILE", "base_network"); }
inline std::string BASE_NETWORK_DIR() { return setting("BASE_NETWORK_DIR", "/usr/share/trel"); }
// How long one reading of the process table may serve the network lists and descriptions of
// several requests (milliseconds, at most 100).
inline long long PROCESS_TABLE_WINDOW_MS() { return integer("PROCESS_TABLE_WINDOW_MS", 100); }
// How long after the last request that asked for such a reading the process table is still read
// in the background, so that the next request finds a reading within the window (milliseconds;
// 0: never in the background, each request that finds none reads itself).
inline long long PROCESS_TABLE_KEEP_FRESH_MS() { return integer("PROCESS_TABLE_KEEP_FRESH_MS", 5000); }
// How many network files the kept network list holds handles of (O_PATH: they read nothing), to
// check each file's status without walking its path; the files beyond are checked by their path.
inline std::size_t NETWORK_LIST_FILE_HANDLES() {
  return static_cast<std::size_t>(std::max(0LL, integer("NETWORK_LIST_FILE_HANDLES", 2048)));
}
// Change notification on the network folder (models/folder_watch.h): kept readings of network
// files are validated by the queue of changes where it can vouch for them (off: by their status
// and the settle margin alone), for at most FOLDER_WATCH_FILES files of one folder.
inline bool FOLDER_WATCH() { return flag("FOLDER_WATCH", true); }
inline std::size_t FOLDER_WATCH_FILES() {
  return static_cast<std::size_t>(std::max(0LL, integer("FOLDER_WATCH_FILES", 8192)));
}
// How many of its last file changes a folder's watch remembers by name, so that a kept network
// list replaces only the entries of the files changed since it was made (past it, the list checks
// each entry).
inline std::size_t FOLDER_WATCH_RECENT_CHANGES() {
  return static_cast<std::size_t>(std::max(0LL, integer("FOLDER_WATCH_RECENT_CHANGES", 1024)));
}
// How many network files the replies kept per file state (GET of roles, streams, zone bounds) are
// kept for at most; requests of other files are answered from their database as always.
inline std::size_t KEPT_REPLY_FILES() {
  return static_cast<std::size_t>(std::max(0LL, integer("KEPT_REPLY_FILES", 2048)));
}
// How many bytes of reply text are kept over all those files; a longer reply is not kept, and the
// replies of other files make room for a new one.
inline std::size_t KEPT_REPLY_BYTES() {
  return static_cast<std::size_t>(std::max(0LL, integer("KEPT_REPLY_BYTES", 64LL << 20)));
}
// The longest reply body that an event loop gives from a ready form or a kept reply; a longer one
// is made or written by a worker, so that no loop spends long on one reply.
inline std::size_t MAX_LOOP_REPLY_BYTES() {
  return static_cast<std::size_t>(std::max(0LL, integer("MAX_LOOP_REPLY_BYTES", 256LL << 10)));
}
// How long a unit of work waits for another writer of the same network database (milliseconds).
inline int DB_BUSY_TIMEOUT_MS() { return static_cast<int>(integer("DB_BUSY_TIMEOUT_MS", 30000)); }
// Idle read connections kept open for reuse by later units of work: at most this many for one
// database file, and at most DB_POOL_CONNECTIONS over all files (0 keeps none).
inline std::size_t DB_POOL_CONNECTIONS_PER_FILE() {
  return static_cast<std::size_t>(std::max(0LL, integer("DB_POOL_CONNECTIONS_PER_FILE", 16)));
}
inline std::size_t DB_POOL_CONNECTIONS() {
  return static_cast<std::size_t>(std::max(0LL, integer("DB_POOL_CONNECTIONS", 64)));
}
// How long a kept read connection may stay idle before it is closed (seconds): an idle connection
// holds its file (and a WAL file's -wal and -shm) open.
inline double DB_POOL_IDLE_SECONDS() { return std::max(0.0, seconds_setting("DB_POOL_IDLE_SECONDS", 5.0)); }
// Prepared statements kept by one database connection (keyed by their SQL text).
inline std::size_t DB_STATEMENTS_PER_CONNECTION() {
  return static_cast<std::size_t>(std::max(1LL, integer("DB_STATEMENTS_PER_CONNECTION", 64)));
}

// Supervisor program files of the network processes and the network logs.
inline std::string SUPERVISOR_PREFIX() { return setting("SUPERVISOR_PREFIX", "/etc/supervisor/conf.d/lumend-"); }
inline std::string CONF_FILE_EXT() { return setting("CONF_FILE_EXT", ".conf"); }
inline std::string BASE_SUPERVISOR_CONF_PATH() {
  return setting("BASE_SUPERVISOR_CONF_PATH", "/usr/share/trel/lumend.conf.template");
}
inline std::string TREL_LOG_PATH() { return setting("TREL_LOG_PATH", "/var/log/trel/lumend-"); }
inline std::string LUMEND_MANAGER_SCRIPT() { return setting("LUMEND_MANAGER_SCRIPT", "/usr/sbin/lumend-manager"); }
// Configuration file handed to supervisorctl with -c; empty means supervisorctl's own search.
inline std::string SUPERVISORCTL_CONFIG() { return setting("SUPERVISORCTL_CONFIG", ""); }
// The host's kernel version text, read to choose the supervisor command form: the kernel's own
// version field (what uname reports as its version), not /proc/version, whose compiler text can name
// a distribution that the kernel does not.
inline std::string KERNEL_VERSION_PATH() { return setting("KERNEL_VERSION_PATH", "/proc/sys/kernel/version"); }

// The network program, for the tag-capacity calculation: its path and fixed leading words.
inline std::string TREL_CMD() { return setting("TREL_CMD", "lumend"); }

// The largest request body that the HTTP server reads, in bytes; a longer one is answered 413.
inline std::size_t MAX_REQUEST_BODY_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_REQUEST_BODY_BYTES", 16LL << 20)));
}

// Front end and API page folders.
inline std::string FRONT_END_PATH() { return setting("FRONT_END_PATH", "/usr/share/trel/front-end"); }
inline std::string SWAGGER_PATH() { return setting("SWAGGER_PATH", "/usr/share/trel/swagger-ui"); }

// Device data cache snapshots.
inline std::string CACHED_DEVICE_DATA_DIR() { return setting("CACHED_DEVICE_DATA_DIR", "/var/lib/trel/cache"); }
inline std::string CACHED_DEVICE_DATA_FILE() { return setting("CACHED_DEVICE_DATA_FILE", "device_data_cache"); }
inline std::string CACHED_DEVICE_DATA_FILE_EXT() { return setting("CACHED_DEVICE_DATA_FILE_EXT", ".cache"); }

// How long a caller waits for a network's store lock before giving up with an error.
inline std::chrono::seconds REDIS_LOCK_TIMEOUT() { return std::chrono::seconds(integer("REDIS_LOCK_TIMEOUT", 30)); }

// How long starting a channel listener waits for the store to confirm its subscription.
inline std::chrono::seconds REDIS_SUBSCRIBE_TIMEOUT() {
  return std::chrono::seconds(integer("REDIS_SUBSCRIBE_TIMEOUT", 10));
}

// When true, the running test answers false at once and the run monitor skips exit handling.
inline bool TESTING() { return flag("TESTING", false); }

// Package feed status (feed_status, feed_status_thread).
// The host's release file, read once when the feed status module is first used.
inline std::string OS_RELEASE_PATH() { return setting("OS_RELEASE_PATH", "/etc/os-release"); }
// The product's apt source list, which names the archive channel.
inline std::string PPA_SOURCE_LIST_PATH() {
  return setting("PPA_SOURCE_LIST_PATH", "/etc/apt/sources.list.d/trel.list");
}
// Host name (optionally with ":port") of the product's package archive; deployments set it.
inline std::string PPA_HOST() { return setting("PPA_HOST", "packages.trel.invalid"); }
// The folder of apt's cached copies of archive indexes.
inline std::string APT_LISTS_DIR() { return setting("APT_LISTS_DIR", "/var/lib/apt/lists/"); }
// The certificate authorities that the archive's certificate is verified against.
inline std::string PPA_CA_FILE() { return setting("PPA_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"); }
// Time limit of the whole archive request (connecting, sending, reading, redirects), in seconds.
inline int PPA_REQUEST_TIMEOUT_SECONDS() {
  return static_cast<int>(std::max(1LL, integer("PPA_REQUEST_TIMEOUT_SECONDS", 30)));
}
// The largest archive index (fetched or cached) that is read, in bytes; a larger one is refused.
inline std::size_t MAX_PPA_INDEX_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_PPA_INDEX_BYTES", 64LL << 20)));
}
// The feed status worker's wait before its first pass and between passes, in seconds.
inline long long INITIAL_DELAY() { return std::max(0LL, integer("INITIAL_DELAY", 30)); }
inline long long INTERVAL_DELAY() { return std::max(0LL, integer("INTERVAL_DELAY", 3600)); }
// Device data cache keeper: seconds between snapshot saves, capacity of the update queue, and the
// largest decompressed snapshot payload that a start-up load accepts (bytes).
inline long long WRITE_TO_DISK_INTERVAL_SECONDS() {
  return std::max(1LL, integer("WRITE_TO_DISK_INTERVAL_SECONDS", 600));
}
inline std::size_t MAX_MESSAGE_QUEUE_LEN() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_MESSAGE_QUEUE_LEN", 10000)));
}
inline std::size_t MAX_SNAPSHOT_PAYLOAD_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_SNAPSHOT_PAYLOAD_BYTES", 64LL << 20)));
}

// HTTP transport (server/http_server): limits that hold slow, idle and numerous clients. Beyond
// MAX_CONNECTIONS open connections a new one is closed at once; the head of a request must arrive
// within REQUEST_HEAD_TIMEOUT_SECONDS of its first byte and its body within
// REQUEST_BODY_TIMEOUT_SECONDS; a keep-alive connection may wait KEEP_ALIVE_IDLE_SECONDS for its
// next request; a stop waits STOP_TIMEOUT_SECONDS for the requests in flight. Request bodies held
// at once by all connections together stay within MAX_BUFFERED_BODY_BYTES, counted as they arrive
// (a body that does not fit is refused 503). Replies held for clients that do not read them yet
// stay within MAX_HELD_REPLY_BYTES, a text shared by many replies counted once (past it the
// connections that have held theirs longest are closed). A JSON request body with more than MAX_REQUEST_BODY_ITEMS keys and items is
// refused 413; by default the bound is MAX_REQUEST_BODY_BYTES, which no body within the byte limit
// can pass (every key and item takes a byte of its own at least), so only the byte limit holds.
inline std::size_t MAX_CONNECTIONS() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_CONNECTIONS", 16384)));
}
inline std::chrono::seconds REQUEST_HEAD_TIMEOUT_SECONDS() {
  return std::chrono::seconds(std::max(1LL, integer("REQUEST_HEAD_TIMEOUT_SECONDS", 10)));
}
inline std::chrono::seconds REQUEST_BODY_TIMEOUT_SECONDS() {
  return std::chrono::seconds(std::max(1LL, integer("REQUEST_BODY_TIMEOUT_SECONDS", 60)));
}
inline std::chrono::seconds KEEP_ALIVE_IDLE_SECONDS() {
  return std::chrono::seconds(std::max(1LL, integer("KEEP_ALIVE_IDLE_SECONDS", 30)));
}
inline std::chrono::seconds STOP_TIMEOUT_SECONDS() {
  return std::chrono::seconds(std::max(0LL, integer("STOP_TIMEOUT_SECONDS", 10)));
}
inline std::size_t MAX_BUFFERED_BODY_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_BUFFERED_BODY_BYTES", 256LL << 20)));
}
inline std::size_t MAX_HELD_REPLY_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_HELD_REPLY_BYTES", 256LL << 20)));
}
inline std::size_t MAX_REQUEST_BODY_ITEMS() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_REQUEST_BODY_ITEMS",
                                                        static_cast<long long>(MAX_REQUEST_BODY_BYTES()))));
}
// The heap's policy (server/memory_policy.h): buffers of this many bytes and more get mappings of
// their own, given back at their free (0: the C library's own, rising threshold); read at start-up.
inline long long MALLOC_MMAP_THRESHOLD_BYTES() {
  return std::clamp<long long>(integer("MALLOC_MMAP_THRESHOLD_BYTES", 128LL << 10), 0, 32LL << 20);
}
// How often the service looks whether it has gone quiet after a busy period, to give its free heap
// pages back (milliseconds; 0: never).
inline long long MEMORY_TRIM_PERIOD_MS() { return integer("MEMORY_TRIM_PERIOD_MS", 1000); }

// Tag capacity (resources.tag_capacity).
// How long one calculation run of the network program may take, in seconds.
inline long long TAG_CAPACITY_TIME_LIMIT_SECONDS() {
  return std::max(1LL, integer("TAG_CAPACITY_TIME_LIMIT_SECONDS", 30));
}
// The most output (standard output and error together) read from one calculation run, in bytes.
inline std::size_t TAG_CAPACITY_MAX_OUTPUT_BYTES() {
  return static_cast<std::size_t>(std::max(1LL, integer("TAG_CAPACITY_MAX_OUTPUT_BYTES", 1LL << 20)));
}
// The largest "number_of_seeders" of a parameterised calculation; a larger one is refused (400).
inline long long TAG_CAPACITY_MAX_SEEDERS() { return std::max(0LL, integer("TAG_CAPACITY_MAX_SEEDERS", 10000)); }

// Device discovery listener (address_watch_thread, bxp_listen_socket): the multicast group and
// port of the discovery datagrams, the silence after which memberships are renewed and the age
// after which a device is blanked (seconds, fractions allowed), the most serials that the
// heard-devices table holds, and the longest wait before a failed listen socket is rebuilt.
inline std::string BXP_DISCOVERY_GROUP() { return setting("BXP_DISCOVERY_GROUP", "239.255.76.67"); }
inline int BXP_DISCOVERY_PORT() { return static_cast<int>(integer("BXP_DISCOVERY_PORT", 7671)); }
inline double ADDRESS_WATCH_REBIND_SECONDS() { return seconds_setting("ADDRESS_WATCH_REBIND_SECONDS", 10.0); }
inline double ADDRESS_WATCH_BLANK_SECONDS() { return seconds_setting("ADDRESS_WATCH_BLANK_SECONDS", 30.0); }
inline std::size_t MAX_HEARD_DEVICES() {
  return static_cast<std::size_t>(std::max(1LL, integer("MAX_HEARD_DEVICES", 100000)));
}
inline double ADDRESS_WATCH_MAX_BACKOFF_SECONDS() { return seconds_setting("ADDRESS_WATCH_MAX_BACKOFF_SECONDS", 30.0); }

// Notification history (models.notifications): the most bytes of one stored notification's text,
// and of a client's value echoed in a reply message; a longer text is cut at a character boundary
// and ends with "...".
inline std::size_t NOTIFICATION_MAX_TEXT_BYTES() {
  return static_cast<std::size_t>(std::max(16LL, integer("NOTIFICATION_MAX_TEXT_BYTES", 4096)));
}

// The four process-wide thread slots, filled once by the application at start-up.
enum class ThreadSlot { CACHE_KEEPER_THREAD, FEED_STATUS_THREAD, ADDRESS_WATCH_THREAD, PUBLISH_DEVICE_LIST_THREAD };

void set_thread(ThreadSlot slot, std::shared_ptr<ThreadBase> thread);
std::shared_ptr<ThreadBase> thread(ThreadSlot slot);

// The slot's thread as its own class, or null when the slot is empty or holds another class.
template <typename T>
std::shared_ptr<T> thread_as(ThreadSlot slot) {
  return std::dynamic_pointer_cast<T>(thread(slot));
}

}  // namespace trel::configs
