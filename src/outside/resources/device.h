// resources.device: outside module.
// This service does not provide the devices of a network:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class Device : public NotProvidedResource {
 public:
  Device();
};

class DeviceList : public NotProvidedResource {
 public:
  DeviceList();
};

}  // namespace trel::resources
