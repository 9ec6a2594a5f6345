/*
 * Builds the verification channel's name from the network name when the worker is constructed, and
 * ignores each message handed to it.
 */
#include "calibration_verification_status_thread.h"

namespace trel {

CalibrationVerificationStatusThread::CalibrationVerificationStatusThread(const std::string& trelnet_name) : KvSubscriberThread(trelnet_name, "calibration_verification_status_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void CalibrationVerificationStatusThread::handle_message(const std::string& message_data) {
  (void)message_data;
}

}  // namespace trel
