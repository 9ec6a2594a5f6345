/*
 * Keeps a JSON picture of what arrives on one store channel, using a thread per object. start()
 * subscribes first and launches the thread afterwards; the loop then blocks for a message, turns
 * it into text and passes it to handle_message. An override can feed that text to
 * handle_list_message_data, which stores each record through update_data_entry. The loop ends on
 * the stop text or on a connection error, and end() brings it down by interrupting the
 * subscription. subscription_mutex_ covers replacing or interrupting the connection, data_mutex_
 * the records.
 */
#include "kv_subscriber_thread.h"

#include <vector>

#include "common/errors.h"
#include "common/log.h"
#include "kv_handler.h"
#include "platform/configs.h"

namespace trel {

namespace {

constexpr std::string_view SERIAL_NUMBER_KEY = "serial_number";

// Changes only the bytes a to z, whatever the locale, so the bytes of other UTF-8 characters pass
// through: "ab-1é" gives "AB-1é".
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The number 5 and the text "5" both give the key 5 and so share one record.
std::string record_key(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() || value.is_object()) {
    throw DecodeError("a record key cannot be a JSON " + std::string(value.type_name()));
  }
  return value.dump();
}

}  // namespace

KvSubscriberThread::KvSubscriberThread(std::string trelnet_name_, std::string thread_name)
    : ThreadBase(std::move(thread_name)), trelnet_name(std::move(trelnet_name_)) {}

KvSubscriberThread::~KvSubscriberThread() = default;

void KvSubscriberThread::subscribe() {
  pattern_ = KvHandler::escape_pattern(channel);
  auto limit = std::chrono::milliseconds(configs::REDIS_SUBSCRIBE_TIMEOUT());
  auto subscription = KvHandler::kv_handler().pubsub(limit.count() > 0 ? std::optional(limit) : std::nullopt);
  subscription->psubscribe(pattern_);
  // Locked only now, so end() need not wait while the store is confirming. An end() in that time
  // finds no subscription, but its flag is seen below.
  std::lock_guard lock(subscription_mutex_);
  subscription_ = std::move(subscription);
  listening_.store(true);
  // end() came while the subscription was being made: it ends the worker now.
  if (ending_.load()) subscription_->interrupt();
}

void KvSubscriberThread::end() {
  // Set before the lock is taken: either this call finds the subscription, or subscribe() finds
  // the flag after storing it.
  ending_.store(true);
  std::lock_guard lock(subscription_mutex_);
  if (subscription_) subscription_->interrupt();
}

void KvSubscriberThread::start() {
  if (start_called_.exchange(true)) throw Error("threads can only be started once");
  try {
    subscribe();
    ThreadBase::start();
  } catch (...) {
    {
      // Undoes a half-made start, so that listening() is false again and start() may be called
      // anew.
      std::lock_guard lock(subscription_mutex_);
      subscription_.reset();
      listening_.store(false);
    }
    start_called_ = false;
    throw;
  }
}

void KvSubscriberThread::run() { data_generator(); }

void KvSubscriberThread::data_generator() {
  if (!subscription_) subscribe();
  // The connection is closed on every way out, so no subscription outlives the loop.
  struct Closer {
    KvSubscriberThread& worker;
    ~Closer() {
      // The lock keeps end() from interrupting a subscription that is being destroyed.
      std::lock_guard lock(worker.subscription_mutex_);
      worker.subscription_.reset();
    }
  } closer{*this};

  for (;;) {
    std::optional<PubSubMessage> received;
    try {
      // Waits without the mutex; holding it would block end(), whose interrupt is meant to cut
      // this wait short.
      received = subscription_->get_message();
    } catch (const KvConnectionError& e) {
      // An error after end() is the expected way out, so it is logged as information and the
      // lost-connection handler is not run.
      if (ending_.load()) {
        TREL_LOG_INFO(log::get(thread_name()), "{} on {}: ended without the store", trelnet_name, channel);
        connection_lost_.store(true);
        return;
      }
      TREL_LOG_ERROR(log::get(thread_name()), "{} on {}: the store connection is lost, the worker ends: {}",
                     trelnet_name, channel, e.what());
      // Set before the handler runs, so the handler already sees connection_lost() as true.
      connection_lost_.store(true);
      if (connection_lost_handler_) connection_lost_handler_();
      return;
    }
    PubSubMessage& message = *received;
    if (message.data_is_integer()) continue;  // a subscribe or unsubscribe confirmation
    std::string text = KvHandler::get_redis_str(message.text());
    if (text == STOP_MESSAGE) {
      subscription_->punsubscribe(KvHandler::escape_pattern(channel));
      return;
    }
    try {
      handle_message(text);
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(log::get(thread_name()), "{} on {}: message skipped: {}", trelnet_name, channel, e.what());
    }
  }
}

void KvSubscriberThread::handle_message(const std::string& message_data) {
  std::lock_guard lock(data_mutex_);
  data_items_.push_back(message_data);
}

void KvSubscriberThread::handle_list_message_data(std::string_view message_data) {
  nlohmann::ordered_json decoded;
  try {
    decoded = nlohmann::ordered_json::parse(message_data);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(std::string("message is not JSON: ") + e.what());
  }
  // A single object takes the same path as a list: {"serial_number":"a1"} becomes an array of one.
  // A bare number is wrapped too, then rejected below.
  if (!decoded.is_array()) decoded = nlohmann::ordered_json::array({std::move(decoded)});
  for (nlohmann::ordered_json& element : decoded) {
    if (!element.is_object()) throw DecodeError("a device record must be a JSON object");
    auto serial = element.find(SERIAL_NUMBER_KEY);
    if (serial == element.end()) throw DecodeError("a device record has no \"serial_number\"");
    if (!serial->is_string()) throw DecodeError("a device record's \"serial_number\" is not text");
    *serial = ascii_upper(serial->get<std::string>());
    // Locks per element, so a reader may see the first records of a list before the later ones.
    update_data_entry(SERIAL_NUMBER_KEY, element);
  }
}

std::optional<std::size_t> KvSubscriberThread::get_index(
    const std::function<bool(const nlohmann::ordered_json&)>& condition, const nlohmann::ordered_json& data_item_list) {
  for (std::size_t i = 0; i < data_item_list.size(); ++i) {
    if (condition(data_item_list[i])) return i;
  }
  return std::nullopt;
}

void KvSubscriberThread::update_data_entry(std::string_view key_name, const nlohmann::ordered_json& json_data) {
  if (!json_data.is_object()) throw DecodeError("a device record must be a JSON object");
  const std::string key_field(key_name);
  auto key_value = json_data.find(key_field);
  if (key_value == json_data.end()) throw DecodeError("a device record has no \"" + key_field + "\"");
  const std::string key = record_key(*key_value);

  // Held from the search to the last erase, so the index stays valid and no reader sees old and
  // new fields mixed.
  std::lock_guard lock(data_mutex_);
  auto index = get_index(
      [&](const nlohmann::ordered_json& element) { return element.is_object() && element.contains(key); }, data_items_);
  if (!index) {
    data_items_.push_back(nlohmann::ordered_json::object({{key, nlohmann::ordered_json::object()}}));
    index = data_items_.size() - 1;
  }
  nlohmann::ordered_json& fields = data_items_[*index][key];
  // With fields {a:1, b:2} and a message holding the key, b:3 and c:4, this gives {a:1, b:3, c:4};
  // the pass below then removes a.
  for (const auto& [name, value] : json_data.items()) {
    if (name != key_field) fields[name] = value;
  }
  // Names are collected first because erasing would invalidate the running iteration.
  std::vector<std::string> gone;
  for (const auto& [name, value] : fields.items()) {
    if (name == key_field || !json_data.contains(name)) gone.push_back(name);
  }
  for (const std::string& name : gone) fields.erase(name);
}

nlohmann::ordered_json KvSubscriberThread::data_items() const {
  std::lock_guard lock(data_mutex_);
  return data_items_;
}

// The mutex is not recursive: `change` must not call data_items() or update_data_entry(), or the
// thread would deadlock.
void KvSubscriberThread::modify_data_items(const std::function<void(nlohmann::ordered_json&)>& change) {
  std::lock_guard lock(data_mutex_);
  change(data_items_);
}

}  // namespace trel
