#include "resources/cache_keeper.h"

#include <fmt/format.h>

#include "cache_keeper_thread.h"
#include "common/no_destructor.h"
#include "kept/file_state.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

using cache_keeper::device_key_param;
using cache_keeper::trel_name_param;
using models::NotificationClassification;
using models::NotificationsModel;

Json delete_entry(Json parameters) {
  return doc::operation(CACHE_KEEPER_TAG, std::move(parameters),
                        {{"200", doc::envelope_response("Item deleted.")}, {"500", doc::envelope_response("Error")}});
}

Json get_entry() {
  return doc::operation(CACHE_KEEPER_TAG, trel_name_param(),
                        {{"200", doc::object_response("Cached Devices", {{"cache", "string"}})}});
}

Json device_parameters() {
  Json joined = trel_name_param();
  for (const Json& p : device_key_param()) joined.push_back(p);
  return joined;
}

std::shared_ptr<CacheKeeperThread> keeper() {
  auto k = configs::thread_as<CacheKeeperThread>(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  if (!k) throw Error("the device data cache is not running");
  return k;
}

// True when a network of that name is stored (its database file is in the network folder).
bool is_stored(const std::string& trel_name) {
  try {
    return file_state::FileStatus::of_regular_file(db::network_path(trel_name)).has_value();
  } catch (const NotFound&) {
    return false;  // a name that could leave the folder names no stored network
  }
}

// The outcome's reply, recorded in the network's notification history when the network is stored.
// The cache may be cleared under any name that the converter accepts; a history made for each
// such name would be kept for the life of the process, so a name that is no stored network gets
// the same reply and no history.
Reply outcome(const std::string& trel_name, int classification, const std::string& message, int status) {
  if (is_stored(trel_name)) return recorded_reply(trel_name, classification, message, status);
  return {envelope(message, classification), status};
}

}  // namespace

namespace cache_keeper {

const Json& trel_name_param() {
  static const NoDestructor<Json> p(doc::trel_name_param("The name of a TREL configuration"));
  return *p;
}

const Json& device_key_param() {
  static const NoDestructor<Json> p(doc::path_param("device_key", "A Brixana Serial Number"));
  return *p;
}

}  // namespace cache_keeper

CacheKeeper::CacheKeeper() {
  handle(Verb::DELETE, &CacheKeeper::delete_, delete_entry(device_parameters()), DELETE_DESCRIPTION);
}

Reply CacheKeeper::delete_(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  std::string device_key;
  try {
    device_key = call.text("device_key");
    keeper()->delete_cached_data_for_device(trel_name, device_key);
    return outcome(trel_name, kInformation, fmt::format(fmt::runtime(DEVICE_CACHE_CLEARED_MESSAGE), device_key), 200);
  } catch (...) {
    // The failure's own text stays out of the reply and the history.
  }
  return outcome(trel_name, kError, fmt::format(fmt::runtime(DEVICE_CACHE_CLEAR_FAILED_MESSAGE), device_key), 500);
}

CacheKeeperList::CacheKeeperList() {
  handle(Verb::GET, &CacheKeeperList::get, get_entry(), GET_DESCRIPTION);
  handle(Verb::DELETE, &CacheKeeperList::delete_, delete_entry(trel_name_param()), DELETE_DESCRIPTION);
}

Reply CacheKeeperList::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const std::string message(CACHE_RETRIEVED_MESSAGE);
  NotificationsModel::append_notification(trel_name, NotificationClassification::DEBUG, message);
  std::optional<Json> cache = keeper()->get_cache_for_trelnet(trel_name);
  return {envelope("cache", cache ? std::move(*cache) : Json(nullptr), message, kDebug), 200};
}

Reply CacheKeeperList::delete_(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  try {
    keeper()->delete_cached_data_for_trelnet(trel_name);
    return outcome(trel_name, kInformation, fmt::format(fmt::runtime(CACHE_CLEARED_MESSAGE), trel_name), 200);
  } catch (...) {
    // The failure's own text stays out of the reply and the history.
  }
  return outcome(trel_name, kError, fmt::format(fmt::runtime(CACHE_CLEAR_FAILED_MESSAGE), trel_name), 500);
}

}  // namespace trel::resources
