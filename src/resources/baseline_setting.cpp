/*
 * Answers GET requests for default system settings, one by key or all together, by wrapping what
 * BaselineSettingModel returns in the reply envelope. Each constructor registers its class's get
 * with the REST layer, which then calls it per request; neither class holds state. Only the single
 * lookup judges the model's answer, through found(), to choose between 200 and 404.
 */
#include "resources/baseline_setting.h"

#include <fmt/format.h>

#include "outside/models/baseline_setting.h"
#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

using models::BaselineSettingModel;

// A model answer counts as a setting unless it is null or empty.
bool found(const Json& answer) {
  switch (answer.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return answer.get<bool>();
    case Json::value_t::number_integer:
    // An unsigned value beyond the signed range turns negative here but stays nonzero, so the test
    // still holds.
    case Json::value_t::number_unsigned: return answer.get<long long>() != 0;
    case Json::value_t::number_float: return answer.get<double>() != 0.0;
    // Only emptiness counts: the texts "0" and "false" are found, while the number 0 and the
    // boolean false give 404.
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !answer.empty();
    default: return true;
  }
}

Json key_param() { return doc::path_param("key", "The key of the setting to use."); }

}  // namespace

BaselineSetting::BaselineSetting() {
  handle(Verb::GET, &BaselineSetting::get,
         doc::operation(SYSTEM_SETTINGS_DEFAULTS_TAG, key_param(),
                        {{"200", doc::object_response("Setting", {{"baseline_setting", "string"}})},
                         {"404", doc::envelope_response("Not found.")}}),
         "The GET method for a single system setting default value.");
}

Reply BaselineSetting::get(const Call& call) const {
  // The route must name its URL variable "key", or text() throws trel::Error.
  const std::string key = call.text("key");
  Json answer = BaselineSettingModel::find(key);
  if (!found(answer)) return {envelope(BASELINE_SETTING_NOT_FOUND_MESSAGE, kError), 404};
  return {envelope("baseline_setting", std::move(answer),
                   fmt::format(fmt::runtime(BASELINE_SETTING_FOUND_MESSAGE), key), kDebug),
          200};
}

BaselineSettingList::BaselineSettingList() {
  handle(Verb::GET, &BaselineSettingList::get,
         doc::operation(SYSTEM_SETTINGS_DEFAULTS_TAG, nullptr,
                        {{"200", doc::object_response("Setting List", {{"baseline_settings", "string"}})}}),
         "The GET method for a list of the default values for all system settings.");
}

// An empty collection is still a 200, as found() is not consulted.
Reply BaselineSettingList::get(const Call&) const {
  return {envelope("baseline_settings", BaselineSettingModel::fetch_all(), BASELINE_SETTINGS_FOUND_MESSAGE, kDebug),
          200};
}

}  // namespace trel::resources
