/*
 * Runs store commands over pooled blocking hiredis connections and reads subscription messages
 * over dedicated ones. A command wrapper passes its arguments as byte views to run(), which gets a
 * connection from acquire(), sends, waits for the answer and gives the connection back through
 * release(). The idle list is what concurrent callers share; its mutex is held only to move
 * connections in or out, not during network traffic. Answers are wrapped in Reply, which keeps the
 * hiredis tree alive for as long as any element is in use. A subscription sends and reads in
 * separate steps, because messages may arrive before the confirmation it waits for.
 */
#include "platform/redis_client.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "common/loop_mark.h"
#include "common/text_form.h"
#include "platform/configs.h"

namespace trel {

namespace {

// Bounds the idle connections kept, not the open ones: acquire() opens a new connection whenever
// the idle list is empty.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 32;

// A null context means hiredis could not allocate one. The text is copied out of the context, so
// callers must build the message before they free it.
std::string context_error(const redisContext* context, std::string_view what) {
  std::string detail = context ? std::string(context->errstr) : std::string("out of memory");
  if (detail.empty()) detail = "connection failed";
  return std::string(what) + ": " + detail;
}

// An idle connection must have nothing to read: readable means the server closed it (a restart,
// CLIENT KILL, an idle time-out) or sent something unasked, and the connection cannot be trusted.
bool idle_connection_usable(redisContext* context) {
  // hiredis keeps an error set on the context, so a connection that has failed once is not used
  // again.
  if (context->err) return false;
  pollfd descriptor{context->fd, POLLIN, 0};
  // The zero time-out makes this a check without waiting. Only 0 (no event) passes; a hang-up,
  // which poll reports unasked, and a failed poll (-1) both count as unusable.
  return ::poll(&descriptor, 1, 0) == 0;
}

// Marks a new connection's socket close-on-exec. A child process that inherited it would keep the
// connection open at the server after this process closed it: a subscription would go on
// counting as a receiver, and the server would go on queueing messages for it.
void close_on_exec(redisContext* context) {
  int flags = ::fcntl(context->fd, F_GETFD);
  if (flags >= 0) ::fcntl(context->fd, F_SETFD, flags | FD_CLOEXEC);
}

// Sends AUTH with `password` on a new connection when a password is set. A server that refuses it
// (or a connection that fails meanwhile) throws KvConnectionError; the message carries the server's
// text, never the password.
void authenticate(redisContext* context, const std::string& password) {
  if (password.empty()) return;
  // %b takes a pointer and a length, so a password with spaces or zero bytes still travels as one
  // argument.
  void* raw = redisCommand(context, "AUTH %b", password.data(), password.size());
  if (raw == nullptr) throw KvConnectionError(context_error(context, "the store's connection failed at AUTH"));
  Reply reply(static_cast<redisReply*>(raw));
  if (reply.type() == Reply::Type::ERROR) throw KvConnectionError("the store refused the password: " + reply.bytes());
}

// Splits the limit because tv_usec must stay below one million: 1500 ms gives 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return tv;
}

// A template because json and ordered_json are distinct types; they share the value_t enumeration
// that the switch tests.
template <typename Json>
std::optional<std::string> json_scalar_bytes(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return std::nullopt;
    case nlohmann::json::value_t::string: return value.template get<std::string>();
    case nlohmann::json::value_t::number_integer: return std::to_string(value.template get<long long>());
    // Kept apart from the signed case: 18446744073709551615, for example, does not fit a long
    // long.
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.template get<unsigned long long>());
    case nlohmann::json::value_t::number_float: return text::py_float(value.template get<double>());
    default: throw EncodeError(std::string("a JSON ") + value.type_name() + " has no store form");
  }
}

}  // namespace

// ---- KvValue ----

KvValue::KvValue(double number) : bytes_(text::py_float(number)) {}
KvValue::KvValue(const nlohmann::json& value) : bytes_(json_scalar_bytes(value)) {}
KvValue::KvValue(const nlohmann::ordered_json& value) : bytes_(json_scalar_bytes(value)) {}

const std::string& KvValue::bytes() const {
  // The command wrappers call this while they build their argument list, so a null value throws
  // before a connection is taken or anything is sent.
  if (!bytes_) throw EncodeError("a null value cannot be written to the store");
  return *bytes_;
}

// ---- Reply ----

Reply::Reply(redisReply* owned)
    : node_(owned, [](const redisReply* reply) { freeReplyObject(const_cast<redisReply*>(reply)); }) {}

Reply::Type Reply::type() const {
  // A default-constructed Reply has no node and reads as NIL.
  if (!node_) return Type::NIL;
  switch (node_->type) {
    case REDIS_REPLY_STRING: return Type::STRING;
    case REDIS_REPLY_ARRAY: return Type::ARRAY;
    case REDIS_REPLY_INTEGER: return Type::INTEGER;
    case REDIS_REPLY_STATUS: return Type::STATUS;
    case REDIS_REPLY_ERROR: return Type::ERROR;
    // Covers REDIS_REPLY_NIL and every hiredis type not named above.
    default: return Type::NIL;
  }
}

std::string Reply::bytes() const {
  Type t = type();
  if (t != Type::STRING && t != Type::STATUS && t != Type::ERROR) {
    throw KvError("the store's reply is not a string");
  }
  // Copies by length, not up to a terminator, so zero bytes inside a value survive.
  return std::string(node_->str, node_->len);
}

long long Reply::integer() const {
  if (type() != Type::INTEGER) throw KvError("the store's reply is not an integer");
  return node_->integer;
}

// Being 0 for other types, it also makes operator[] throw KvError on a reply that is not an array,
// before the element pointers are touched.
std::size_t Reply::size() const { return type() == Type::ARRAY ? node_->elements : 0; }

Reply Reply::operator[](std::size_t index) const {
  if (index >= size()) throw KvError("the store's reply has no element " + std::to_string(index));
  // Aliasing constructor: the element shares ownership of the whole reply tree.
  return Reply(std::shared_ptr<const redisReply>(node_, node_->element[index]));
}

std::vector<std::string> Reply::string_elements() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    Reply element = (*this)[i];
    // An element that is neither nil nor text, such as an integer, makes bytes() throw KvError.
    out.push_back(element.is_nil() ? std::string() : element.bytes());
  }
  return out;
}

// ---- RedisSubscription ----

RedisSubscription::RedisSubscription(const std::string& host, int port,
                                     std::optional<std::chrono::milliseconds> confirm_limit,
                                     const std::string& password)
    : confirm_limit_(confirm_limit) {
  TREL_NOT_ON_LOOP("RedisSubscription");
  context_ = confirm_limit ? redisConnectWithTimeout(host.c_str(), port, to_timeval(*confirm_limit))
                           : redisConnect(host.c_str(), port);
  if (!context_ || context_->err) {
    std::string message = context_error(context_, "cannot connect to the store at " + host);
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here by hand, after its error text was copied.
    close();
    throw KvConnectionError(message);
  }
  close_on_exec(context_);
  // Bounds the wait for the AUTH answer; the limit is lifted again below so that get_message() can
  // block indefinitely.
  set_read_limit(true);
  try {
    authenticate(context_, password);
  } catch (const KvConnectionError&) {
    close();
    throw;
  }
  set_read_limit(false);
}

RedisSubscription::~RedisSubscription() { close(); }

// Clearing the pointer under the mutex makes a second call harmless, keeps interrupt() from
// touching a freed context, and makes later sends and reads throw KvConnectionError.
void RedisSubscription::close() {
  std::lock_guard lock(close_mutex_);
  if (context_) redisFree(context_);
  context_ = nullptr;
}

void RedisSubscription::interrupt() {
  std::lock_guard lock(close_mutex_);
  // Shuts the socket down without freeing the context, which the reading thread may still be
  // using. That thread's read then fails and it calls close() itself. The reader does not hold the
  // mutex while it waits, so this call is not held up by it.
  if (context_) ::shutdown(context_->fd, SHUT_RDWR);
}

void RedisSubscription::set_read_limit(bool bounded) {
  if (!context_) return;
  // A zero timeval means no time-out; it is also what a bounded wait gets when no confirm limit
  // was given.
  timeval tv = (bounded && confirm_limit_) ? to_timeval(*confirm_limit_) : timeval{};
  redisSetTimeout(context_, tv);
}

// Only writes the command. A combined send-and-receive call would take the next reply as its
// answer, and on a subscription that may be an ordinary message.
void RedisSubscription::send(std::initializer_list<std::string_view> args) {
  if (!context_) throw KvConnectionError("the subscription is closed");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
    throw KvConnectionError(context_error(context_, "cannot send to the store"));
  }
  int done = 0;
  // One write may send just part of the buffer; done becomes nonzero once it is empty.
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) {
      std::string message = context_error(context_, "cannot send to the store");
      close();
      throw KvConnectionError(message);
    }
  }
}

PubSubMessage RedisSubscription::read_message() {
  if (!context_) throw KvConnectionError("the subscription is closed");
  void* raw = nullptr;
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
    std::string message = context_error(context_, "lost the store's subscription connection");
    close();
    throw KvConnectionError(message);
  }
  Reply reply(static_cast<redisReply*>(raw));
  // An error reply leaves the connection open, unlike the failed read above, which closes it.
  if (reply.type() == Reply::Type::ERROR) throw KvReplyError(reply.bytes());
  if (!reply.is_array() || reply.size() < 3) throw KvError("unexpected reply on a subscription");
  PubSubMessage message;
  message.kind = reply[0].bytes();
  // Messages and confirmations have three elements: kind, channel or pattern, data. A pmessage has
  // four, with the pattern before the channel, so its data moves to index 3.
  std::size_t data_index = 2;
  if (message.kind == "pmessage") {
    if (reply.size() < 4) throw KvError("unexpected pmessage on a subscription");
    message.pattern = reply[1].bytes();
    message.channel = reply[2].bytes();
    data_index = 3;
  } else {
    message.channel = reply[1].is_nil() ? std::string() : reply[1].bytes();
  }
  Reply data = reply[data_index];
  if (data.is_integer()) {
    message.data = data.integer();
  } else {
    message.data = data.is_nil() ? std::string() : data.bytes();
  }
  return message;
}

void RedisSubscription::psubscribe(std::string_view pattern) {
  send({"PSUBSCRIBE", pattern});
  set_read_limit(true);
  for (;;) {
    PubSubMessage message = read_message();
    // A confirmation carries its pattern in the channel field. Anything else read before it, such
    // as a message for an earlier pattern, is discarded.
    if (message.kind == "psubscribe" && message.channel == pattern) break;
  }
  set_read_limit(false);
}

void RedisSubscription::punsubscribe(std::string_view pattern) {
  send({"PUNSUBSCRIBE", pattern});
  set_read_limit(true);
  for (;;) {
    PubSubMessage message = read_message();
    if (message.kind == "punsubscribe" && message.channel == pattern) break;
  }
  // Without this, a later get_message() would fail after the confirm limit on a quiet channel.
  set_read_limit(false);
}

PubSubMessage RedisSubscription::get_message() { return read_message(); }

// ---- RedisClient ----

void RedisClient::ContextDeleter::operator()(redisContext* context) const { redisFree(context); }

RedisClient::RedisClient(std::string host, int port, std::string password)
    : host_(std::move(host)), port_(port), password_(std::move(password)) {}

RedisClient::~RedisClient() = default;

// Takes the most recently returned connection first and closes unusable ones as it goes, until one
// passes or the list is empty. The check runs outside the lock, so other callers are not held up.
RedisClient::Connection RedisClient::acquire() {
  TREL_NOT_ON_LOOP("RedisClient::acquire");
  for (;;) {
    Connection connection;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (idle_connection_usable(connection.get())) return connection;
  }
  const std::chrono::milliseconds limit = configs::REDIS_COMMAND_TIMEOUT_MS();
  Connection connection(limit.count() > 0 ? redisConnectWithTimeout(host_.c_str(), port_, to_timeval(limit))
                                          : redisConnect(host_.c_str(), port_));
  if (!connection || connection->err) {
    throw KvConnectionError(context_error(connection.get(), "cannot connect to the store at " + host_));
  }
  close_on_exec(connection.get());
  authenticate(connection.get(), password_);
  return connection;
}

void RedisClient::release(Connection connection) {
  std::lock_guard lock(mutex_);
  // When the list is full, the connection is closed as the parameter is destroyed.
  if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(connection));
}

void RedisClient::drop_idle() {
  // Declared outside the locked block so that the connections are closed after the mutex is
  // released.
  std::vector<Connection> stale;
  {
    std::lock_guard lock(mutex_);
    stale.swap(idle_);
  }
}

// The views in args must stay valid until this returns, as their bytes are not copied into argv.
Reply RedisClient::run(const std::vector<std::string_view>& args, std::chrono::milliseconds extra_wait) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  Connection connection = acquire();
  // The command's deadline, set on each use (the connection may have served a longer wait before).
  const std::chrono::milliseconds limit = configs::REDIS_COMMAND_TIMEOUT_MS();
  // With a limit of 5000 ms and an extra wait of 2000 ms, the client waits up to 7 s. A limit of
  // zero or less disables the time-out, whatever the extra wait.
  redisSetTimeout(connection.get(), limit.count() > 0 ? to_timeval(limit + extra_wait) : timeval{});
  void* raw = redisCommandArgv(connection.get(), static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (raw == nullptr) {
    std::string message = context_error(connection.get(), "the store's connection failed");
    // The failed connection is closed, not released: a late answer on it could be taken for the
    // reply to the next command.
    connection.reset();
    drop_idle();
    throw KvConnectionError(message);
  }
  // Released before the reply is examined: the reply owns its memory apart from the context, and
  // an error reply leaves the connection fit for reuse.
  release(std::move(connection));
  Reply reply(static_cast<redisReply*>(raw));
  if (reply.type() == Reply::Type::ERROR) throw KvReplyError(reply.bytes());
  return reply;
}

Reply RedisClient::command(const std::vector<std::string>& args) {
  return run(std::vector<std::string_view>(args.begin(), args.end()));
}

Reply RedisClient::command(std::initializer_list<std::string_view> args) {
  return run(std::vector<std::string_view>(args));
}

void RedisClient::set(std::string_view key, const KvValue& value) { command({"SET", key, value.bytes()}); }

std::optional<std::string> RedisClient::get(std::string_view key) {
  Reply reply = command({"GET", key});
  // Nil means the key is missing; a key holding an empty string returns an empty string instead.
  if (reply.is_nil()) return std::nullopt;
  return reply.bytes();
}

std::optional<std::string> RedisClient::getset(std::string_view key, const KvValue& value) {
  Reply reply = command({"GETSET", key, value.bytes()});
  if (reply.is_nil()) return std::nullopt;
  return reply.bytes();
}

long long RedisClient::del(std::string_view key) { return command({"DEL", key}).integer(); }

std::vector<std::string> RedisClient::keys(std::string_view pattern) {
  return command({"KEYS", pattern}).string_elements();
}

std::string RedisClient::type(std::string_view key) { return command({"TYPE", key}).bytes(); }

long long RedisClient::sadd(std::string_view key, const KvValue& member) {
  return command({"SADD", key, member.bytes()}).integer();
}

long long RedisClient::srem(std::string_view key, const KvValue& member) {
  return command({"SREM", key, member.bytes()}).integer();
}

bool RedisClient::sismember(std::string_view key, const KvValue& member) {
  return command({"SISMEMBER", key, member.bytes()}).integer() == 1;
}

std::vector<std::string> RedisClient::smembers(std::string_view key) {
  return command({"SMEMBERS", key}).string_elements();
}

long long RedisClient::lpush(std::string_view key, const KvValue& value) {
  return command({"LPUSH", key, value.bytes()}).integer();
}

std::optional<std::string> RedisClient::blpop(std::string_view key, std::chrono::milliseconds limit) {
  // BLPOP takes its limit in seconds, with a fraction; "0" waits without limit.
  std::string seconds = "0";
  if (limit.count() > 0) {
    // The fraction is padded to three digits: 1050 ms leaves "50", which becomes "1.050", where
    // unpadded it would read as 1.50 s.
    std::string millis = std::to_string(limit.count() % 1000);
    seconds = std::to_string(limit.count() / 1000) + "." + std::string(3 - millis.size(), '0') + millis;
  }
  // The server waits up to the limit before it answers (without a limit, as long as it must).
  const std::chrono::milliseconds server_wait = limit.count() > 0 ? limit : std::chrono::hours(24 * 365);
  // The server's wait is added to the command deadline, so that the client does not give up before
  // the server reports its own time-out.
  Reply reply = run({"BLPOP", key, seconds}, server_wait);
  if (reply.is_nil() || reply.size() < 2) return std::nullopt;
  // The answer holds the key at index 0 and the popped value at index 1.
  return reply[1].bytes();
}

long long RedisClient::publish(std::string_view channel, std::string_view message) {
  return command({"PUBLISH", channel, message}).integer();
}

// Opens a connection outside the pool, with the same address and password, since a subscribed
// connection receives messages unasked and could not be shared with ordinary commands.
std::unique_ptr<RedisSubscription> RedisClient::pubsub(std::optional<std::chrono::milliseconds> confirm_limit) {
  return std::make_unique<RedisSubscription>(host_, port_, confirm_limit, password_);
}

}  // namespace trel
