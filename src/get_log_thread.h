// GetLogThread: the log worker of one network (an outside worker: this service keeps the least of
// it that the network life cycle uses). It is built with the network's limit of log messages, listens
// on "<name>:log_channel" and drops what arrives there; the stop text ends it.
// Construct with std::make_shared, then start() once.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

// The network setting that holds the limit of log messages, and the limit without one.
inline constexpr std::string_view MAX_LOG_MESSAGES_KEY = "max_log_messages";
inline constexpr int MAX_LOG_MESSAGES__DEFAULT = 1000;

class GetLogThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":log_channel";

  // Sets channel to trelnet_name + CHANNEL_SUFFIX and keeps the limit; starts nothing.
  GetLogThread(const std::string& trelnet_name, int max_log_messages);

  void handle_message(const std::string& message_data) override;

  const int max_log_messages;
};

}  // namespace trel
