// KvHandler: the service's single access point to the key-value store. It owns the process's one
// store client and offers class-level helpers over it: field keys and id sets of records, listing,
// reading and deleting the keys under a prefix (matched literally), the text of stored byte
// strings, the per-network lock shared with the other processes of the service, and a publish that
// repeats until enough receivers have the message.
//
// Every member is static and may be called from any thread at any time. Store and connection
// errors (KvConnectionError, KvReplyError, both KvError) are raised to the caller unchanged; no
// operation retries after an error. Multi-command operations are not atomic.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/redis_client.h"

namespace trel {

// A value read back from the store by type: null (std::monostate) for a missing key or a store
// type other than "string" and "set", the text of a string key, or the member texts of a set key.
using RedisValue = std::variant<std::monostate, std::string, std::set<std::string>>;

class KvHandler {
 public:
  KvHandler() = delete;

  // Suffix of a record's id set key, and the two keys of a network's lock.
  static constexpr std::string_view IDS_SUFFIX = ":ids";
  static constexpr std::string_view REDIS_MUTEX_SUFFIX = ":redis_mutex";
  static constexpr std::string_view REDIS_MUTEX_START_SUFFIX = "_start";
  // The token that a free network lock holds in its list.
  static constexpr std::string_view MUTEX_TOKEN = "mutex token";

  // The process's store client, created on first use on the host REDIS_HOST and the port
  // REDIS_PORT, with the password REDIS_PASSWORD (none when empty), all read then. It connects on
  // its first command and lives until the process ends. Other modules send their own commands
  // through it (SET, KEYS, DEL, ...), and listeners open their subscriptions on it.
  static RedisClient& kv_handler();

  // SET current_key + ":" + key to value; sends nothing at all when value is null.
  static void add_key_helper(std::string_view current_key, std::string_view key, const KvValue& value);
  // SADD new_id to current_key + ":ids".
  static void add_to_ids(std::string_view current_key, const KvValue& new_id);
  // SISMEMBER id in table_key + ":ids", then SREM it only when it is a member.
  static void remove_from_ids(std::string_view table_key, const KvValue& id);

  // The text of a byte string the store returned. Valid UTF-8 is its own text; other bytes are
  // kept as they are, so a key read this way can always be written or deleted under its name.
  static std::string get_redis_str(std::string_view redis_object);

  // Reads `key` as the named store type: "string" gives the GET text (null for a missing key),
  // "set" the SMEMBERS texts (empty for a missing key); any other type name sends nothing and
  // gives null.
  static RedisValue get_redis_value_from_key(std::string_view key, std::string_view redis_type = "string");

  // Every key whose name begins with key_prefix (the empty prefix selects the whole store), with
  // its value read by its TYPE, in the store's KEYS order. A key removed meanwhile has value null.
  static std::vector<std::pair<std::string, RedisValue>> get_redis_key_values(std::string_view key_prefix = "");
  // The same keys as lines "<key> : <value>\n", keys in ascending byte order; empty text when no
  // key matches. A set is written as {'a', 'b'} (members sorted; set() when empty), null as None.
  static std::string get_redis_key_values_string(std::string_view key_prefix = "");
  // The names of the keys that begin with key_prefix, in the store's KEYS order.
  static std::vector<std::string> get_redis_key_strings(std::string_view key_prefix = "");
  // One DEL per key that begins with key_prefix (the empty prefix empties the store). Keys
  // deleted before an error stay deleted.
  static void remove_all_keys(std::string_view key_prefix = "");

  // Takes the lock of the network named trelnet_name, shared by every process that uses the same
  // store: seeds the token list on first use (GETSET of the start flag, LPUSH, run as one script
  // on the server so that neither happens without the other), then BLPOPs a token.
  // Waits at most configs::REDIS_LOCK_TIMEOUT() (zero or less: without limit) and then throws
  // trel::Timeout, holding nothing (so the caller must not unlock_redis then); a lock whose holder
  // died is thus reported, not waited on forever. Store errors are raised as KvError.
  static void lock_redis(std::string_view trelnet_name);
  // Gives the network's lock back (LPUSH of one token); the longest waiter gets it first.
  static void unlock_redis(std::string_view trelnet_name);

  // PUBLISHes data on channel until one publish reaches at least number_of_clients receivers:
  // at most six times, 1 ms apart. True when that happened, false after the sixth attempt.
  static bool reliable_publish(std::string_view channel, std::string_view data, long long number_of_clients = 1);

  // The key names of a network's lock: trelnet_name + ":redis_mutex", and that + "_start".
  static std::string lock_key(std::string_view trelnet_name);
  static std::string lock_start_key(std::string_view trelnet_name);

  // `text` with each of the store's glob pattern characters (* ? [ ] \) preceded by a backslash,
  // so that a pattern made of it matches exactly that text.
  static std::string escape_pattern(std::string_view text);
};

}  // namespace trel
