/*
 * Names the two device resources for the base class, whose constructor registers their 501
 * answers.
 */
#include "outside/resources/device.h"

namespace trel::resources {

constexpr std::string_view kTag = "Devices";

Device::Device() : NotProvidedResource("Device", kTag) {}
DeviceList::DeviceList() : NotProvidedResource("DeviceList", kTag) {}

}  // namespace trel::resources
