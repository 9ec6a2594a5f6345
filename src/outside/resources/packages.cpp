/*
 * Names the package resource, leaving its 501 answers to the base.
 */
#include "outside/resources/packages.h"

namespace trel::resources {

constexpr std::string_view kTag = "Packages";

Packages::Packages() : NotProvidedResource("Packages", kTag) {}

}  // namespace trel::resources
