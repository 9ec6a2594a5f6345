/*
 * Names both settings resources; their tag text differs from the class names.
 */
#include "outside/resources/settings.h"

namespace trel::resources {

constexpr std::string_view kTag = "Special Settings";

Settings::Settings() : NotProvidedResource("Settings", kTag) {}
SettingsList::SettingsList() : NotProvidedResource("SettingsList", kTag) {}

}  // namespace trel::resources
