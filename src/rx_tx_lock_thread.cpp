/*
 * Names a network's channel for the subscriber thread it builds on and discards each message it
 * handles.
 */
#include "rx_tx_lock_thread.h"

namespace trel {

RxTxLockThread::RxTxLockThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "rx_tx_lock_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void RxTxLockThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
