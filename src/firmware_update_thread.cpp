/*
 * Ties a subscriber to one network's channel and hands each message's text unchanged to
 * handle_list_message_data.
 */
#include "firmware_update_thread.h"

namespace trel {

FirmwareUpdateThread::FirmwareUpdateThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "firmware_update_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void FirmwareUpdateThread::handle_message(const std::string& message_data) {
  handle_list_message_data(message_data);
}

}  // namespace trel
