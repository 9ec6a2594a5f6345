/*
 * Ties the listener to its network's channel at construction and discards the messages that arrive
 * there.
 */
#include "outside_threads.h"

namespace trel {

NotificationThread::NotificationThread(const std::string& trelnet_name)
    : KvSubscriberThread(trelnet_name, "notification_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void NotificationThread::handle_message(const std::string& message_data) { (void)message_data; }

}  // namespace trel
