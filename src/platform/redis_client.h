// A small C++ client over hiredis for the service's one Redis server: a pool of connections that
// serves concurrent callers (each command runs on a connection of its own, taken from the pool for
// that command only, so a waiting BLPOP blocks only its caller), RAII replies whose strings are the
// raw bytes the server sent, typed errors, and a subscriber connection of its own for each listener.
//
// RedisClient: every member may be called from any thread at any time.
// RedisSubscription: one object belongs to one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

struct redisContext;
struct redisReply;

namespace trel {

// The server could not be reached, or the connection broke in the middle of a command.
class KvConnectionError : public KvError {
 public:
  using KvError::KvError;
};

// The server answered a command with an error reply (for example WRONGTYPE for a key of another
// store type). The text is the server's own.
class KvReplyError : public KvError {
 public:
  using KvError::KvError;
};

// A value written to the store, encoded once at construction: text as its bytes (UTF-8 for text),
// integers as their decimal digits, floating-point numbers in their shortest round-trip decimal
// text ("0.1", "5.0"). A default-constructed, nullptr, nullopt or JSON-null value is null: operations
// that accept null skip the write, all others throw EncodeError for it.
class KvValue {
 public:
  KvValue() = default;
  KvValue(std::nullptr_t) {}
  KvValue(std::nullopt_t) {}
  KvValue(const char* text) : bytes_(std::string(text)) {}
  KvValue(std::string_view text) : bytes_(std::string(text)) {}
  KvValue(const std::string& text) : bytes_(text) {}
  KvValue(std::string&& text) : bytes_(std::move(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) KvValue(T number) : bytes_(std::to_string(number)) {}
  KvValue(double number);
  KvValue(float number) : KvValue(static_cast<double>(number)) {}
  // Booleans have no store form; write them as text or numbers explicitly.
  KvValue(bool) = delete;
  template <typename T>
  KvValue(const std::optional<T>& value) : KvValue(value ? KvValue(*value) : KvValue()) {}
  // A JSON scalar: null stays null, a string is its text, numbers as above. Booleans, arrays and
  // objects have no store form and throw EncodeError.
  KvValue(const nlohmann::json& value);
  KvValue(const nlohmann::ordered_json& value);

  bool is_null() const { return !bytes_.has_value(); }
  // The encoded bytes; throws EncodeError for a null value.
  const std::string& bytes() const;

 private:
  std::optional<std::string> bytes_;
};

// One reply of the server, or one element of an array reply. Copies share the same reply tree,
// which is freed with the last copy. Strings are the raw bytes the server sent (no decoding).
class Reply {
 public:
  enum class Type { STRING, ARRAY, INTEGER, NIL, STATUS, ERROR };

  Reply() = default;
  // Takes ownership of a reply that hiredis returned.
  explicit Reply(redisReply* owned);

  Type type() const;
  bool is_nil() const { return type() == Type::NIL; }
  bool is_integer() const { return type() == Type::INTEGER; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_array() const { return type() == Type::ARRAY; }
  // The bytes of a string, status or error reply; throws KvError for other types.
  std::string bytes() const;
  // The value of an integer reply; throws KvError for other types.
  long long integer() const;
  // The number of elements of an array reply (0 for other types) and one of them.
  std::size_t size() const;
  Reply operator[](std::size_t index) const;
  // The byte strings of an array reply of strings (a nil element gives an empty string).
  std::vector<std::string> string_elements() const;

 private:
  Reply(std::shared_ptr<const redisReply> node) : node_(std::move(node)) {}
  std::shared_ptr<const redisReply> node_;
};

// One message of a subscription as it arrives: kind is "pmessage", "message", "psubscribe",
// "punsubscribe", "subscribe" or "unsubscribe"; the confirmations carry the number of the
// connection's subscriptions as integer data, messages their payload bytes.
struct PubSubMessage {
  std::string kind;
  std::string pattern;  // the pattern that matched ("pmessage" only)
  std::string channel;  // the channel, or the pattern of a confirmation
  std::variant<std::string, long long> data;

  bool data_is_integer() const { return std::holds_alternative<long long>(data); }
  const std::string& text() const { return std::get<std::string>(data); }
};

// A publish/subscribe connection of its own, opened at construction. Not thread-safe: one thread
// uses it at a time (a listener thread, or the thread that sets it up before handing it over).
class RedisSubscription {
 public:
  // Connects to host:port and, when `password` is not empty, sends AUTH with it; with a limit,
  // connecting, the AUTH and every confirmation wait are bounded by it. Throws KvConnectionError
  // (a refused password included).
  RedisSubscription(const std::string& host, int port,
                    std::optional<std::chrono::milliseconds> confirm_limit = std::nullopt,
                    const std::string& password = "");
  ~RedisSubscription();
  RedisSubscription(const RedisSubscription&) = delete;
  RedisSubscription& operator=(const RedisSubscription&) = delete;

  // PSUBSCRIBE to `pattern` (a glob pattern, used as given) and wait for the server's confirmation.
  // Throws KvConnectionError (Timeout-like failures included) or KvReplyError.
  void psubscribe(std::string_view pattern);
  // PUNSUBSCRIBE from `pattern` and wait for its confirmation; messages that arrive meanwhile are
  // dropped. Throws KvConnectionError or KvReplyError.
  void punsubscribe(std::string_view pattern);
  // Blocks without limit until the next message or confirmation. Throws KvConnectionError.
  PubSubMessage get_message();
  // Closes the connection; the server drops what it still had subscribed. Idempotent.
  void close();
  // Shuts the connection down from another thread: a get_message waiting on it fails at once with
  // KvConnectionError. Any thread; nothing happens once the connection is closed.
  void interrupt();

 private:
  PubSubMessage read_message();
  void send(std::initializer_list<std::string_view> args);
  void set_read_limit(bool bounded);

  redisContext* context_ = nullptr;
  std::optional<std::chrono::milliseconds> confirm_limit_;
  std::mutex close_mutex_;  // guards freeing context_ against interrupt()
};

// The connection pool and the commands the service uses. Connects lazily: constructing sends
// nothing, each command takes an idle connection or opens a new one. An idle connection that the
// server has closed meanwhile is dropped before use; a connection that fails during a command is
// closed (and with it the idle ones, which are likely stale too) and the command's caller gets
// KvConnectionError; the next command reconnects. No command is retried (a retry could run a
// command twice). Connecting and every command wait at most configs::REDIS_COMMAND_TIMEOUT_MS()
// (a BLPOP its own limit on top of it) and then fail with KvConnectionError, the connection
// dropped: a server that is paused or does not answer holds no caller longer. With a password,
// every new connection sends AUTH with it first (a refused password is a KvConnectionError); the
// password is kept for that alone and is never part of an error text. Every connection (subscriptions included) is
// close-on-exec, so child processes of the service hold none of them.
class RedisClient {
 public:
  explicit RedisClient(std::string host = "localhost", int port = 6379, std::string password = "");
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Runs one command given as its words (bytes, sent unchanged) and returns the reply. Throws
  // KvConnectionError when the server cannot be reached or the connection fails, KvReplyError when
  // the server answers with an error.
  Reply command(const std::vector<std::string>& args);
  Reply command(std::initializer_list<std::string_view> args);

  // The commands of the service; values are encoded as KvValue says (null throws EncodeError).
  void set(std::string_view key, const KvValue& value);
  std::optional<std::string> get(std::string_view key);
  // Sets `key` and returns its previous value (nullopt when there was none).
  std::optional<std::string> getset(std::string_view key, const KvValue& value);
  // Number of keys removed (0 or 1).
  long long del(std::string_view key);
  // The keys matching the glob pattern, as byte strings, in the server's order.
  std::vector<std::string> keys(std::string_view pattern);
  // "string", "set", "list", "hash", "zset", "stream", or "none" for a missing key.
  std::string type(std::string_view key);
  long long sadd(std::string_view key, const KvValue& member);
  long long srem(std::string_view key, const KvValue& member);
  bool sismember(std::string_view key, const KvValue& member);
  std::vector<std::string> smembers(std::string_view key);
  // Length of the list after the push.
  long long lpush(std::string_view key, const KvValue& value);
  // Pops the head of the list, waiting up to `limit` (zero waits without limit). Returns the
  // popped value, or nullopt when the limit passed first.
  std::optional<std::string> blpop(std::string_view key, std::chrono::milliseconds limit);
  // The number of receivers the message reached.
  long long publish(std::string_view channel, std::string_view message);

  // A new subscription connection to the same server (see RedisSubscription).
  std::unique_ptr<RedisSubscription> pubsub(std::optional<std::chrono::milliseconds> confirm_limit = std::nullopt);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const;
  };
  using Connection = std::unique_ptr<redisContext, ContextDeleter>;

  Connection acquire();
  void release(Connection connection);
  void drop_idle();
  // Runs one command; the client waits for its answer up to REDIS_COMMAND_TIMEOUT_MS + extra_wait.
  Reply run(const std::vector<std::string_view>& args, std::chrono::milliseconds extra_wait = {});

  const std::string host_;
  const int port_;
  const std::string password_;    // empty: no AUTH
  std::mutex mutex_;              // guards idle_
  std::vector<Connection> idle_;  // connections free for the next command, most recent last
};

}  // namespace trel
