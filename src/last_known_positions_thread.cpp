/*
 * Subscribes a worker to the channel trelnet_name + CHANNEL_SUFFIX and discards each message text,
 * so messages leave no records.
 */
#include "last_known_positions_thread.h"

namespace trel {

LastKnownPositionsThread::LastKnownPositionsThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "last_known_positions_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void LastKnownPositionsThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
