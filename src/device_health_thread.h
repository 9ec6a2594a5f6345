// DeviceHealthThread: the device health worker of one network. It listens on
// "<name>:device_status_channel", where the network process publishes device status messages; the
// stop text ends it. Its data_items are read by the pending-devices resources.
// Construct with std::make_shared, then start() once; data_items() may be read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

class DeviceHealthThread : public KvSubscriberThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = ":device_status_channel";

  // Runs the base constructor with the name, then sets channel to name + CHANNEL_SUFFIX; starts
  // nothing.
  explicit DeviceHealthThread(const std::string& trelnet_name);
};

}  // namespace trel
