/*
 * Names its network's channel at construction and discards each message's text, so an arrival
 * changes no state here.
 */
#include "instance_id_thread.h"

namespace trel {

InstanceIdThread::InstanceIdThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "instance_id_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void InstanceIdThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
