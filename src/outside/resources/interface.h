// resources.interface: outside module.
// This service does not provide the ports (interfaces) of a device:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class Interface : public NotProvidedResource {
 public:
  Interface();
};

class InterfaceList : public NotProvidedResource {
 public:
  InterfaceList();
};

}  // namespace trel::resources
