/*
 * Passes each class name and the shared tag to the base constructor, which registers the 501
 * answer for the five verbs.
 */
#include "outside/resources/commands.h"

namespace trel::resources {

constexpr std::string_view kTag = "Commands";

Commands::Commands() : NotProvidedResource("Commands", kTag) {}
DeviceCommands::DeviceCommands() : NotProvidedResource("DeviceCommands", kTag) {}
DeviceListCommands::DeviceListCommands() : NotProvidedResource("DeviceListCommands", kTag) {}

}  // namespace trel::resources
