// PublishDeviceListThread: the least stand-in of the outside device-list publisher, which the
// application starts at start-up and keeps in the PUBLISH_DEVICE_LIST_THREAD slot. This service
// uses nothing of it beyond filling that slot, so its thread ends as soon as it starts.
// Construct with std::make_shared, then start() once.
#pragma once

#include "common/thread_base.h"

namespace trel {

class PublishDeviceListThread : public ThreadBase {
 public:
  PublishDeviceListThread() : ThreadBase("publish_device_list_thread") {}

 protected:
  void run() override {}
};

}  // namespace trel
