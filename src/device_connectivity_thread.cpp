/*
 * Derives the channel name from the network name and passes each message on, unchanged, to the
 * list handling in handle_list_message_data.
 */
#include "device_connectivity_thread.h"

namespace trel {

DeviceConnectivityThread::DeviceConnectivityThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "device_connectivity_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void DeviceConnectivityThread::handle_message(const std::string& message_data) {
  handle_list_message_data(message_data);
}

}  // namespace trel
