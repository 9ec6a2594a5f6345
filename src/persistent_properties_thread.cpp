/*
 * Sets the channel from the network name in the constructor, before the thread is started, and
 * discards the messages it receives.
 */
#include "persistent_properties_thread.h"

namespace trel {

PersistentPropertiesThread::PersistentPropertiesThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "persistent_properties_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void PersistentPropertiesThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
