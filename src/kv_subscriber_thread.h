// KvSubscriberThread: base of the per-network worker threads that listen on one channel of the
// key-value store. A worker subscribes to exactly its `channel` (matched literally), hands each
// message text to handle_message on its own thread, one at a time in arrival order, and ends when
// the text STOP_MESSAGE arrives on that channel. It keeps what it learned in data_items: one
// record per device, made and updated by update_data_entry.
//
// Use: a subclass sets `channel` in its constructor and overrides handle_message; the owner makes
// it with std::make_shared, calls start() (which returns once the subscription is confirmed, so a
// stop published right after start() reaches it), and stops it by publishing STOP_MESSAGE on
// `channel` with KvHandler::reliable_publish.
//
// Threads: start() from any one thread, once. data_items() may be called from any thread at any
// time and returns a consistent copy. A message whose handling fails is logged and skipped; only the
// stop text or a failure of the store connection ends the worker (the latter logged).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/thread_base.h"
#include "platform/redis_client.h"

namespace trel {

class KvSubscriberThread : public ThreadBase {
 public:
  // The text that ends a worker when it arrives on its channel (compared exactly).
  static constexpr std::string_view STOP_MESSAGE = "STOP PUBSUB CHANNEL";

  // Sets trelnet_name, an empty data_items and the empty channel. `thread_name` names the logger.
  explicit KvSubscriberThread(std::string trelnet_name, std::string thread_name = "kv_subscriber_thread");
  ~KvSubscriberThread() override;

  // Opens a subscription connection, PSUBSCRIBEs to `channel` (escaped, so it matches literally)
  // and waits for the store's confirmation, at most configs::REDIS_SUBSCRIBE_TIMEOUT(); then starts
  // the thread. Throws KvError when the store cannot be reached or does not confirm in time
  // (nothing is started then), trel::Error on a second call. (ThreadBase::start, reached through a
  // ThreadBase pointer, also works but subscribes on the new thread, without that guarantee.)
  void start();

  // The hook for one message text (never a subscription confirmation, never the stop text). The
  // base appends the text itself to data_items. Runs on the worker's thread.
  virtual void handle_message(const std::string& message_data);

  // Decodes message_data as JSON (one object, or an array of them) and, for each object in order,
  // upper-cases its "serial_number" text (ASCII letters) and keeps it with update_data_entry.
  // Throws DecodeError for text that is not JSON, an element that is not an object, or a missing
  // or non-text serial number; elements before the faulty one stay applied.
  void handle_list_message_data(std::string_view message_data);

  // Makes the record of json_data's value under key_name follow json_data: a new key appends a
  // record {key: {}} at the end; then the record's field map becomes exactly json_data's fields but
  // key_name (present fields overwritten in place, new ones added after them, absent ones removed).
  // A text key is used as is; a number, boolean or null by its JSON text. Throws DecodeError, and
  // changes nothing, when json_data is not an object, lacks key_name or has an array or object
  // there. Safe against concurrent data_items() readers.
  void update_data_entry(std::string_view key_name, const nlohmann::ordered_json& json_data);

  // The position of the first element of data_item_list (a JSON array) for which condition is
  // true, or nullopt.
  static std::optional<std::size_t> get_index(const std::function<bool(const nlohmann::ordered_json&)>& condition,
                                              const nlohmann::ordered_json& data_item_list);

  // A copy of the records: a JSON array of one-entry objects {key: {field: value, ...}} in the order
  // of each key's first message (or of message texts, for the base's own handle_message).
  nlohmann::ordered_json data_items() const;

  // Sets the hook that the worker runs on its own thread when its store connection fails and it
  // ends (after logging the failure). Set before start().
  void set_connection_lost_handler(std::function<void()> handler) { connection_lost_handler_ = std::move(handler); }
  // True once the worker has ended because its store connection failed (or end() ended it).
  bool connection_lost() const { return connection_lost_.load(); }
  // True once start() has made the worker's subscription (a stop text published since then
  // reaches it), even after the worker ended; false before, and while a subscription is made.
  bool listening() const { return listening_.load(); }
  // Ends the worker without the store: its subscription connection is shut down, so the thread
  // ends at once (for a store that does not answer the stop text). Any thread, any time; called
  // while start() makes the subscription, it ends the worker as soon as the subscription is made.
  void end();

  // The network the worker serves.
  const std::string trelnet_name;
  // The channel the worker listens on; set by the subclass's constructor, before start(), and not
  // changed afterwards. Publishers send the stop text to this name.
  std::string channel;

 protected:
  // The thread body: runs data_generator.
  void run() override;
  // The listener loop: subscribes unless start() already did, then hands each message text to
  // handle_message until the stop text, then PUNSUBSCRIBEs and closes its connection.
  virtual void data_generator();
  // Runs `change` on data_items under the worker's lock (for subclasses that keep other records).
  void modify_data_items(const std::function<void(nlohmann::ordered_json&)>& change);

 private:
  void subscribe();

  std::atomic<bool> start_called_{false};
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> ending_{false};
  std::atomic<bool> listening_{false};             // set under subscription_mutex_ with the subscription
  std::function<void()> connection_lost_handler_;  // set before start, then read by the thread only
  // The subscription: made by start() before the thread exists, then used only by the thread;
  // subscription_mutex_ guards the pointer's changes and end()'s use of it.
  std::mutex subscription_mutex_;
  std::unique_ptr<RedisSubscription> subscription_;
  std::string pattern_;  // the escaped channel subscribed to

  mutable std::mutex data_mutex_;  // guards data_items_; a leaf lock
  nlohmann::ordered_json data_items_ = nlohmann::ordered_json::array();
};

}  // namespace trel
