/*
 * Builds the replies that list devices not yet enabled in a network's configuration. Serial
 * numbers come from two sources, the heard-devices table and the records of each running network's
 * connectivity worker, and are merged without duplicates before the enabled ones are dropped. The
 * handler for all networks first gathers the enabled serials of every network it can read, then
 * filters the merged list against them. The handler for one network asks that network's database
 * about each serial and layers worker records and the heard address over default fields.
 */
#include "resources/pending_devices.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "kept/file_state.h"
#include "outside/models/device.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {
namespace {

using models::TrelNetworkModel;
using models::TrelNetworkRegistry;
using models::TrelNetworkRuns;

// The thread keys whose records fill a pending device's object, in the order applied.
const std::vector<std::string_view>& record_thread_keys() {
  // Connectivity has to stay first: PendingDevicesForTrelnet::get takes its worker-reported
  // serials from the front of the copies made in this order. The order also decides which worker
  // wins when two of them supply the same field, the later one overwriting.
  static const std::vector<std::string_view> keys = {TrelNetworkModel::DEVICE_CONNECTIVITY_THREAD_KEY,
                                                     TrelNetworkModel::FIRMWARE_VERSION_THREAD_KEY,
                                                     TrelNetworkModel::FIRMWARE_UPDATE_THREAD_KEY,
                                                     TrelNetworkModel::DEVICE_HEALTH_THREAD_KEY};
  return keys;
}

std::string upper(std::string text) {
  // Taking each character as unsigned char matters because std::toupper is undefined for negative
  // values other than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::vector<std::string> heard_serials(const HeardDevices::Entries& heard) {
  std::vector<std::string> out;
  out.reserve(heard.size());
  for (const auto& [serial, entry] : heard) out.push_back(serial);
  return out;
}

// A copy of the heard-devices table with a lookup by serial number.
class HeardCopy {
 public:
  HeardCopy() : entries_(AddressWatchThread::devices().copy()) {
    // The index stores pointers into the copy instead of second copies of the entries; emplace
    // keeps the first entry if a serial were to occur twice.
    for (const auto& [serial, entry] : entries_) index_.emplace(serial, &entry);
  }
  HeardCopy(const HeardCopy&) = delete;  // the index points into entries_
  HeardCopy& operator=(const HeardCopy&) = delete;
  std::vector<std::string> serials() const { return heard_serials(entries_); }
  // The entry of `serial`, or null when it is not heard.
  const HeardDevice* find(const std::string& serial) const {
    auto found = index_.find(serial);
    return found == index_.end() ? nullptr : found->second;
  }

 private:
  // Const, so nothing can move or remove an entry while index_ points at it.
  const HeardDevices::Entries entries_;
  std::unordered_map<std::string, const HeardDevice*> index_;
};

Json get_doc() {
  return doc::operation(DEVICES_TAG, nullptr,
                        {{"200", doc::object_response("Pending Devices", {{"devices", "string"}})}});
}

Json trelnet_get_doc() {
  return doc::operation(DEVICES_TAG, doc::trel_name_param(),
                        {{"200", doc::envelope_response("Pending Devices", "devices")}});
}

}  // namespace

std::vector<std::string> combine_serial_numbers(const std::vector<std::string>& initial_list,
                                                const std::vector<std::string>& new_serial_numbers) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&initial_list, &new_serial_numbers}) {
    for (const std::string& serial : *list) {
      // insert reports true only the first time a text is seen, which removes repeats within one
      // list as well as across both: {"A", "B"} with {"B", "C", "A"} gives A, B, C.
      if (seen.insert(serial).second) out.push_back(serial);
    }
  }
  return out;
}

Json remove_time(const HeardDevice& device_entry) {
  Json out = Json::object();
  out["ip"] = device_entry.ip;
  // An absent port becomes an empty text, so the "port" key is present in every result.
  out["port"] = device_entry.port ? Json(*device_entry.port) : Json("");
  return out;
}

namespace {

// The first key of each record that is a map, in record order.
std::vector<std::string> record_serials(const Json& records) {
  std::vector<std::string> out;
  for (const Json& record : records) {
    // The emptiness test must come before begin().key(), since an empty object has no first key to
    // read. For example, [{"AB12": {...}}, {}, 5] gives just "AB12".
    if (record.is_object() && !record.empty()) out.push_back(record.begin().key());
  }
  return out;
}

}  // namespace

std::vector<std::string> get_tag_serial_numbers(const models::WorkerMap& workers) {
  return record_serials(
      PendingDevicesForTrelnet::get_thread_data_items(workers, TrelNetworkModel::DEVICE_CONNECTIVITY_THREAD_KEY));
}

std::vector<std::string> get_tag_serial_numbers(const std::string& trel_name) {
  auto workers = TrelNetworkRuns::threads().get(trel_name);
  return workers ? get_tag_serial_numbers(*workers) : std::vector<std::string>{};
}

// ---- PendingDevices ----

PendingDevices::PendingDevices() {
  handle(Verb::GET, &PendingDevices::get, get_doc(), "The GET method for pending devices.");
}

Reply PendingDevices::get(const Call&) const {
  std::vector<std::string> configured_serial_numbers;
  std::unordered_set<std::string> configured;
  std::vector<std::string> tag_serial_numbers;
  for (const auto& model : TrelNetworkRegistry::all()) {
    // One network's devices, read whole before any counts: a network deleted or renamed since the
    // list was made, or whose file cannot be read, is left out (and the latter logged), as the
    // network list leaves it out or marks it, and the others are still answered.
    std::vector<std::string> serials;
    try {
      db::ScopedSession session(model->name);
      for (const Json& row : models::DeviceModel::fetch_all()) {
        // A serial stored as something other than text is turned into its JSON text, so the number
        // 1234 becomes "1234" and can match the text serials of the other sources.
        const std::string serial = row.at("serial_number").is_string() ? row.at("serial_number").get<std::string>()
                                                                       : row.at("serial_number").dump();
        // Disabled devices are not collected, so one that is heard or reported still shows up as
        // pending.
        if (!truthy(row.at("disabled"))) serials.push_back(serial);
      }
    } catch (const NotFound&) {
      continue;
    } catch (const StorageError& e) {
      // The error is logged only while the network's file still exists; a file that is gone means
      // a deleted network, which is skipped silently.
      if (file_state::FileStatus::of_regular_file(db::network_path(model->name))) {
        TREL_LOG_ERROR(log::get("pending_devices"), "the devices of TRELNet {} cannot be read: {}", model->name,
                       e.what());
      }
      // Skipping here also passes over the merge of worker serials below, so an unreadable network
      // adds neither configured nor reported devices.
      continue;
    }
    for (std::string& serial : serials) {
      // The set takes its own copy of the text before the move, so moving the serial afterwards
      // does not disturb the lookup.
      if (configured.insert(serial).second) configured_serial_numbers.push_back(std::move(serial));
    }
    tag_serial_numbers = combine_serial_numbers(tag_serial_numbers, get_tag_serial_numbers(model->name));
  }
  const HeardCopy heard;
  const std::vector<std::string> serial_numbers = combine_serial_numbers(tag_serial_numbers, heard.serials());
  Json devices = Json::object();
  for (const std::string& serial : serial_numbers) {
    // The set spans all networks read above, so a device enabled in one of them is left out even
    // when another network's worker reports it.
    if (configured.count(serial)) continue;
    const HeardDevice* entry = heard.find(serial);
    // A serial known only from a worker has no heard address and gets an empty object.
    devices[serial] = entry ? remove_time(*entry) : Json::object();
  }
  return {envelope("devices", std::move(devices), FOUND_PENDING_DEVICES_MESSAGE, kDebug), 200};
}

// ---- PendingDevicesForTrelnet ----

PendingDevicesForTrelnet::PendingDevicesForTrelnet() {
  handle(Verb::GET, &PendingDevicesForTrelnet::get, trelnet_get_doc(),
         "The GET method for pending devices for a specific TREL configuration.");
}

Json PendingDevicesForTrelnet::get_thread_data_items(const models::WorkerMap& workers, std::string_view thread_key) {
  for (const auto& [key, worker] : workers) {
    // A null worker under the key is treated like a missing one, so callers can loop over the
    // result without checking it.
    if (key == thread_key && worker) return worker->data_items();
  }
  return Json::array();
}

Json& PendingDevicesForTrelnet::add_json_keys_from_data_item(const Json& data_items, Json& device_json) {
  auto serial = device_json.find("serial_number");
  if (serial == device_json.end() || !serial->is_string()) throw Error("a device object without a serial number text");
  // The key is copied out before the loop because a record's fields may include "serial_number"
  // and overwrite the one in device_json; this call's lookups keep using the original. A device
  // "ab12" matches the record {"AB12": {...}}.
  const std::string key = upper(serial->get<std::string>());
  for (const Json& record : data_items) {
    if (!record.is_object()) continue;
    auto fields = record.find(key);
    if (fields == record.end() || !fields->is_object()) continue;
    for (const auto& [name, value] : fields->items()) device_json[name] = value;
  }
  return device_json;
}

Reply PendingDevicesForTrelnet::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  Json devices = Json::array();
  if (auto workers = TrelNetworkRuns::threads().get(trel_name)) {
    // One consistent view for the whole request: the worker map snapshot keeps its workers alive,
    // and the heard devices and each worker's records are copied once.
    const HeardCopy heard;
    std::vector<Json> records;
    for (std::string_view thread_key : record_thread_keys())
      records.push_back(get_thread_data_items(*workers, thread_key));
    const std::vector<std::string> serials = combine_serial_numbers(heard.serials(), record_serials(records.front()));
    // Kept outside the try block so that the session stays bound for the device lookups in the
    // loop, while only a failure to bind is turned into the network's 404.
    std::optional<db::ScopedSession> session;
    try {
      session.emplace(trel_name);
    } catch (const NotFound&) {
      // Deleted or renamed since its workers were looked at.
      throw NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), trel_name));
    }
    for (const std::string& serial : serials) {
      std::optional<models::DeviceModel> device = models::DeviceModel::find(serial);
      // A device that is stored but disabled stays in the list, as does one that is not stored at
      // all.
      if (device && device->is_enabled) continue;
      Json device_json = Json::object();
      device_json["serial_number"] = serial;
      // These defaults go in before the worker records are merged, so a device without records
      // still has the fields and any record that carries them replaces them.
      device_json["connectivity_state"] = NOT_CONNECTED_STATE;
      device_json["connectivity_level"] = ERROR_CONNECTIVITY_LEVEL;
      device_json["firmware_versions"] = Json::array();
      for (const Json& worker_records : records) add_json_keys_from_data_item(worker_records, device_json);
      // Applied after the worker records, so the heard address replaces any "ip_address" or "port"
      // they supplied. A device that is not heard gets neither key from here.
      if (const HeardDevice* entry = heard.find(serial)) {
        const Json address = remove_time(*entry);
        device_json["ip_address"] = address["ip"];
        device_json["port"] = address["port"];
      }
      devices.push_back(std::move(device_json));
    }
  }
  // A network whose workers do not run arrives here with the list still empty and its database
  // never opened.
  return recorded_reply(trel_name, "devices", std::move(devices), kDebug, RETRIEVED_PENDING_DEVICES_MESSAGE, 200);
}

}  // namespace trel::resources
