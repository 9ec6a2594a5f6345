/*
 * Names the two port resources under one tag; the base constructor turns each name into its 501
 * message.
 */
#include "outside/resources/interface.h"

namespace trel::resources {

constexpr std::string_view kTag = "Interfaces";

Interface::Interface() : NotProvidedResource("Interface", kTag) {}
InterfaceList::InterfaceList() : NotProvidedResource("InterfaceList", kTag) {}

}  // namespace trel::resources
