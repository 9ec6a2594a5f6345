// resources.packages: outside module.
// This service does not provide the package status of the host:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class Packages : public NotProvidedResource {
 public:
  Packages();
};

}  // namespace trel::resources
