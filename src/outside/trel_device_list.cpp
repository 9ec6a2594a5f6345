#include "outside/trel_device_list.h"

#include <mutex>

#include "common/no_destructor.h"

namespace trel {
namespace {

struct DeviceList {
  std::mutex mu;
  std::vector<bxp::BrixanaSerialNumber> devices;
};

// Never destroyed, so a thread still adding at exit finds it.
DeviceList& device_list() {
  static NoDestructor<DeviceList> list;
  return *list;
}

}  // namespace

void TrelDeviceList::add(bxp::BrixanaSerialNumber serial_number) {
  DeviceList& list = device_list();
  std::lock_guard lock(list.mu);
  list.devices.push_back(serial_number);
}

std::vector<bxp::BrixanaSerialNumber> TrelDeviceList::devices() {
  DeviceList& list = device_list();
  std::lock_guard lock(list.mu);
  return list.devices;
}

}  // namespace trel
