/*
 * Builds the channel name from the network's name, then leaves each message whole to
 * handle_list_message_data.
 */
#include "firmware_version_thread.h"

namespace trel {

FirmwareVersionThread::FirmwareVersionThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "firmware_version_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void FirmwareVersionThread::handle_message(const std::string& message_data) {
  // Nothing is caught here, so an exception from this call reaches the caller of handle_message.
  handle_list_message_data(message_data);
}

}  // namespace trel
