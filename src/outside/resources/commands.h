// resources.commands: outside module.
// This service does not provide the commands sent to a network and its devices:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class Commands : public NotProvidedResource {
 public:
  Commands();
};

class DeviceCommands : public NotProvidedResource {
 public:
  DeviceCommands();
};

class DeviceListCommands : public NotProvidedResource {
 public:
  DeviceListCommands();
};

}  // namespace trel::resources
