#include "device_health_thread.h"

namespace trel {

DeviceHealthThread::DeviceHealthThread(const std::string& trelnet_name)
    : KvSubscriberThread(trelnet_name, "device_health_thread") {
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

}  // namespace trel
