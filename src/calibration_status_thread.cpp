/*
 * Subscribes one network's worker to the channel named by the network plus a suffix, and drops its
 * messages.
 */
#include "calibration_status_thread.h"

namespace trel {

CalibrationStatusThread::CalibrationStatusThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "calibration_status_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void CalibrationStatusThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
