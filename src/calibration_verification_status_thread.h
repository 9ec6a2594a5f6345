// CalibrationVerificationStatusThread: the calibration verification status worker of one network (an outside worker: this service keeps the least of it
// that the network life cycle uses). It listens on "<name>:calibration_verification_status_channel"; what its messages carry is not used by
// this service, so it drops them. The stop text ends it.
// Construct with std::make_shared, then start() once; data_items() may be read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

class CalibrationVerificationStatusThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":calibration_verification_status_channel";

  // Sets channel to trelnet_name + CHANNEL_SUFFIX; starts nothing.
  explicit CalibrationVerificationStatusThread(const std::string& trelnet_name);

  void handle_message(const std::string& message_data) override;
};

}  // namespace trel
