/*
 * Stores and reads values in Redis through one client that the whole process shares, and builds a
 * lock per network and a repeated publish on top of it. Reads by prefix turn the prefix into an
 * escaped pattern, list the matching keys, then ask for the type of a key before fetching its
 * value. The lock is a list holding one token: taking the lock pops the token and giving it back
 * pushes it, so each successful lock needs exactly one unlock.
 */
#include "kv_handler.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/text_form.h"
#include "platform/configs.h"

namespace trel {

namespace {

constexpr int PUBLISH_ATTEMPTS = 6;
constexpr std::chrono::milliseconds PUBLISH_PAUSE{1};

// Only the appended star acts as a wildcard: the prefix "a*b" becomes "a\*b*", and an empty prefix
// matches every key.
std::string prefix_pattern(std::string_view key_prefix) { return KvHandler::escape_pattern(key_prefix) + "*"; }

std::string set_text(const std::set<std::string>& members) {
  if (members.empty()) return "set()";
  std::string out = "{";
  bool first = true;
  for (const std::string& member : members) {
    if (!first) out += ", ";
    out += text::py_repr(member);
    first = false;
  }
  return out + "}";
}

std::string value_text(const RedisValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* members = std::get_if<std::set<std::string>>(&value)) return set_text(*members);
  return std::string(text::NONE);
}

}  // namespace

// The configuration is read once, at the first call, so later changes to host, port or password do
// not reach this client.
RedisClient& KvHandler::kv_handler() {
  // Never freed: threads may still use the client while the process exits.
  static RedisClient* client = [] {
    return new RedisClient(configs::REDIS_HOST(), configs::REDIS_PORT(), configs::REDIS_PASSWORD());
  }();
  return *client;
}

std::string KvHandler::escape_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string KvHandler::lock_key(std::string_view trelnet_name) {
  return std::string(trelnet_name) + std::string(REDIS_MUTEX_SUFFIX);
}

std::string KvHandler::lock_start_key(std::string_view trelnet_name) {
  return lock_key(trelnet_name) + std::string(REDIS_MUTEX_START_SUFFIX);
}

// A null value writes nothing, so a value stored earlier under the same key stays.
void KvHandler::add_key_helper(std::string_view current_key, std::string_view key, const KvValue& value) {
  if (value.is_null()) return;
  kv_handler().set(std::string(current_key) + ":" + std::string(key), value);
}

void KvHandler::add_to_ids(std::string_view current_key, const KvValue& new_id) {
  kv_handler().sadd(std::string(current_key) + std::string(IDS_SUFFIX), new_id);
}

void KvHandler::remove_from_ids(std::string_view table_key, const KvValue& id) {
  std::string ids_key = std::string(table_key) + std::string(IDS_SUFFIX);
  if (kv_handler().sismember(ids_key, id)) kv_handler().srem(ids_key, id);
}

std::string KvHandler::get_redis_str(std::string_view redis_object) { return std::string(redis_object); }

// A missing string and a type other than "string" or "set" both come back as monostate.
RedisValue KvHandler::get_redis_value_from_key(std::string_view key, std::string_view redis_type) {
  if (redis_type == "string") {
    std::optional<std::string> value = kv_handler().get(key);
    if (!value) return std::monostate{};
    return get_redis_str(*value);
  }
  if (redis_type == "set") {
    std::set<std::string> members;
    for (const std::string& member : kv_handler().smembers(key)) members.insert(get_redis_str(member));
    return members;
  }
  return std::monostate{};
}

// A key that disappears after the listing can still be in the result, with monostate as its value.
std::vector<std::pair<std::string, RedisValue>> KvHandler::get_redis_key_values(std::string_view key_prefix) {
  std::vector<std::pair<std::string, RedisValue>> out;
  for (const std::string& key : kv_handler().keys(prefix_pattern(key_prefix))) {
    std::string type = get_redis_str(kv_handler().type(key));
    out.emplace_back(get_redis_str(key), get_redis_value_from_key(key, type));
  }
  return out;
}

std::string KvHandler::get_redis_key_values_string(std::string_view key_prefix) {
  auto values = get_redis_key_values(key_prefix);
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    // Byte order: compare as unsigned characters.
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) {
                                          // With signed char, byte 0xC3 would be negative and sort
                                          // before "A".
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  std::string out;
  for (const auto& [key, value] : values) out += key + " : " + value_text(value) + "\n";
  return out;
}

std::vector<std::string> KvHandler::get_redis_key_strings(std::string_view key_prefix) {
  std::vector<std::string> out;
  for (const std::string& key : kv_handler().keys(prefix_pattern(key_prefix))) out.push_back(get_redis_str(key));
  return out;
}

// The match is on bare text: the prefix "net1" also deletes the keys of "net10" unless the caller
// includes a separator.
void KvHandler::remove_all_keys(std::string_view key_prefix) {
  for (const std::string& key : kv_handler().keys(prefix_pattern(key_prefix))) kv_handler().del(key);
}

namespace {
// GETSET of the start flag to 1 and, when its previous value was not "1", LPUSH of the token.
constexpr std::string_view SEED_LOCK_SCRIPT =
    "local previous = redis.call('GETSET', KEYS[1], '1') "
    "if previous ~= '1' then redis.call('LPUSH', KEYS[2], ARGV[1]) end "
    "return 1";
}  // namespace

// The first caller finds no start flag, so the script pushes the token that the pop below then
// takes. Later callers find the flag at "1", push nothing and block until unlock_redis returns the
// token. Throws Timeout when the wait runs out; the caller then holds nothing and must not unlock.
void KvHandler::lock_redis(std::string_view trelnet_name) {
  std::string list_key = lock_key(trelnet_name);
  // The flag and the first token in one step on the server: a GETSET whose answer the client
  // gave up on (a paused server runs it later) would otherwise leave the flag set without a token,
  // and the lock held for ever.
  kv_handler().command({"EVAL", SEED_LOCK_SCRIPT, "2", lock_start_key(trelnet_name), list_key, MUTEX_TOKEN});
  std::chrono::seconds limit = configs::REDIS_LOCK_TIMEOUT();
  // A zero or negative limit is passed as 0, which BLPOP itself treats as waiting without a limit.
  auto wait = limit.count() > 0 ? std::chrono::milliseconds(limit) : std::chrono::milliseconds(0);
  if (!kv_handler().blpop(list_key, wait)) {
    throw Timeout("gave up waiting for the store lock of network " + std::string(trelnet_name) + " after " +
                  std::to_string(limit.count()) + " s; its holder may have ended without giving it back");
  }
}

// Nothing here checks who holds the lock: an extra call adds a second token, which would let two
// callers in at once.
void KvHandler::unlock_redis(std::string_view trelnet_name) { kv_handler().lpush(lock_key(trelnet_name), MUTEX_TOKEN); }

// Each attempt sends the message again, so subscribers must tolerate duplicates: wanting 2
// receivers and reaching 1, then 2, delivers it twice to the first. False means that all six
// attempts fell short, though some subscribers may have received it.
bool KvHandler::reliable_publish(std::string_view channel, std::string_view data, long long number_of_clients) {
  for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
    if (kv_handler().publish(channel, data) >= number_of_clients) return true;
    std::this_thread::sleep_for(PUBLISH_PAUSE);
  }
  return false;
}

}  // namespace trel
