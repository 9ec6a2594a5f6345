// Base of the stand-ins for the resource modules that lie outside this service (packages, devices,
// commands, interfaces, settings, radio settings, logs): their routes exist so that the route table
// is complete, and every verb on them answers 501 with a reply envelope that says this service does
// not provide the resource. Touches no database. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view NOT_PROVIDED_MESSAGE = "This service does not provide the {} resource.";
inline constexpr int NOT_PROVIDED_STATUS = 501;

class NotProvidedResource : public BackendResource {
 public:
  // `name` is the resource's class name, shown in the reply; `tag` its API description tag.
  NotProvidedResource(std::string_view name, std::string_view tag);
  bool uses_network_database() const override { return false; }

 private:
  Reply not_provided(const Call& call) const;
  std::string message_;
};

}  // namespace trel::resources
