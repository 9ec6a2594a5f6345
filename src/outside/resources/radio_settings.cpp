/*
 * Names both radio settings resources under one tag and leaves message and verb registration to
 * the base constructor.
 */
#include "outside/resources/radio_settings.h"

namespace trel::resources {

constexpr std::string_view kTag = "Radio Settings";

RadioSettings::RadioSettings() : NotProvidedResource("RadioSettings", kTag) {}
RadioSettingsList::RadioSettingsList() : NotProvidedResource("RadioSettingsList", kTag) {}

}  // namespace trel::resources
