// resources.radio_settings: outside module.
// This service does not provide the radio settings of a network:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class RadioSettings : public NotProvidedResource {
 public:
  RadioSettings();
};

class RadioSettingsList : public NotProvidedResource {
 public:
  RadioSettingsList();
};

}  // namespace trel::resources
