// DeviceConnectivityThread: the device connectivity worker of one network (an outside worker: this service keeps the least of it
// that the network life cycle uses). It listens on "<name>:device_connectivity_channel" and keeps one record per device of the
// device objects published there (data_items, keyed by the upper-cased serial number), which the
// pending-devices resources read. The stop text ends it.
// Construct with std::make_shared, then start() once; data_items() may be read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

class DeviceConnectivityThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":device_connectivity_channel";

  // Sets channel to trelnet_name + CHANNEL_SUFFIX; starts nothing.
  explicit DeviceConnectivityThread(const std::string& trelnet_name);

  void handle_message(const std::string& message_data) override;
};

}  // namespace trel
