// resources.settings: outside module.
// This service does not provide the key/value settings of a network:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class Settings : public NotProvidedResource {
 public:
  Settings();
};

class SettingsList : public NotProvidedResource {
 public:
  SettingsList();
};

}  // namespace trel::resources
