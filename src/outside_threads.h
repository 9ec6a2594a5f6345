// NotificationThread: the notification listener of one network (an outside thread: this service
// keeps the least of it that the network life cycle uses). One is built and started per network
// name, the first time the network's workers start, and runs for the life of the process. It
// listens on "<name>:notification_channel" and drops what arrives there.
// Construct with std::make_shared, then start() once.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

class NotificationThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":notification_channel";

  // Sets channel to trelnet_name + CHANNEL_SUFFIX; starts nothing.
  explicit NotificationThread(const std::string& trelnet_name);

  void handle_message(const std::string& message_data) override;
};

}  // namespace trel
