#include "models/network/trel_network_description.h"

#include <chrono>
#include <thread>

#include "common/errors.h"
#include "common/log.h"
#include "common/text_form.h"
#include "models/network/internal/network_folder.h"
#include "models/network/internal/trel_network_internals.h"
#include "models/network/trel_networks.h"
#include "platform/configs.h"

namespace trel::models {

using namespace detail;

namespace network_description {

namespace {

// The description with the stored rows from the settings cache, which reads (in a unit of work of
// its own, so the caller's binding and its uncommitted work stay) only when the file changed.
nlohmann::ordered_json json_of(TrelNetworkModel& network, process_table::ProcessTable& table) {
  return json(network, table, *network_settings_cache::get(network.name));
}

// The running test of a description that may start the network's workers.
bool is_running(TrelNetworkModel& network, process_table::ProcessTable& table) {
  return *TrelNetworkRunAccess::running(network, table, TrelNetworkRunAccess::Workers::START, configs::TESTING());
}

}  // namespace

void append_entry(const std::string& name, bool running, bool shutting_down,
                  const network_settings_cache::NetworkSettings& settings, std::string& out) {
  out.append("{\"name\": \"").append(name).push_back('"');
  out.append(running ? ", \"running\": true" : ", \"running\": false");
  out.append(shutting_down ? ", \"shutting_down\": true" : ", \"shutting_down\": false");
  out.append(settings.derived_text(settings_members_text));
  out.push_back('}');
}

nlohmann::ordered_json json(TrelNetworkModel& network) {
  auto table = processes_now();
  return json_of(network, table);
}

nlohmann::ordered_json json(TrelNetworkModel& network, process_table::ProcessTable& table,
                            const network_settings_cache::NetworkSettings& settings) {
  nlohmann::ordered_json description = nlohmann::ordered_json::object();
  description.get_ref<nlohmann::ordered_json::object_t&>().reserve(5);
  description["name"] = network.name;
  description["running"] = is_running(network, table);
  description["shutting_down"] = network.is_shutting_down();
  if (const auto* instance = settings.first(INSTANCE_KEY)) description["instance"] = instance_text(*instance);
  if (const auto* run_mode = settings.first(RUN_MODE_KEY)) description["run_mode"] = run_mode->value_text();
  return description;
}

std::optional<nlohmann::ordered_json> list_entry(TrelNetworkModel& network, process_table::ProcessTable& table,
                                                 const NetworkFolder* folder) {
  const std::string& name = network.name;
  // A file replaced while it was read (deleted and made again, renamed over) reads cleanly at the
  // next attempt; only a fault that stays makes an error entry.
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      if (folder == nullptr) return json_of(network, table);
      return json(network, table, *network_settings_cache::get(name, {folder->path(), folder->ext()}));
    } catch (const NotFound&) {
      return std::nullopt;  // deleted or renamed while the list was being made
    } catch (const StorageError& e) {
      if (!is_regular_file(TrelNetworkRegistry::path_for(name))) return std::nullopt;
      if (attempt < ATTEMPTS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        continue;
      }
      TREL_LOG_ERROR(logger(), "TRELNet {} cannot be read: {}", name, e.what());
      nlohmann::ordered_json entry;
      entry["name"] = name;
      entry["running"] = *TrelNetworkRunAccess::running(network, table, TrelNetworkRunAccess::Workers::LEAVE,
                                                        configs::TESTING());
      entry["shutting_down"] = network.is_shutting_down();
      entry["error"] = e.what();
      return entry;
    }
  }
}

bool append_list_entry(TrelNetworkModel& network, process_table::ProcessTable& table, const NetworkFolder& folder,
                       std::string& out) {
  std::shared_ptr<const network_settings_cache::NetworkSettings> settings;
  try {
    settings = network_settings_cache::get(network.name, {folder.path(), folder.ext()});
  } catch (const StorageError&) {
    // The slow path: retried, listed with its error or left out, as list_entry decides.
    auto entry = list_entry(network, table, &folder);
    if (!entry) return false;
    out.append(text::json_dumps(*entry));
    return true;
  } catch (const NotFound&) {
    return false;  // deleted or renamed while the list was being made
  }
  append_entry(network.name, is_running(network, table), network.is_shutting_down(), *settings, out);
  return true;
}

bool append_ready_list_entry(TrelNetworkModel& network, process_table::ProcessTable& table, std::string& out) {
  const std::string folder = configs::TREL_NETWORK_DIR();
  const std::string ext = configs::TREL_NETWORK_EXT();
  const auto settings = network_settings_cache::vouched(network.name, {folder, ext});
  if (!settings) return false;
  const bool testing = configs::TESTING();
  if (!testing && !table.ready()) return false;
  const std::optional<bool> running = TrelNetworkRunAccess::running(network, table,
                                                                    TrelNetworkRunAccess::Workers::DECLINE, testing);
  if (!running) return false;
  append_entry(network.name, *running, network.is_shutting_down(), *settings, out);
  return true;
}

}  // namespace network_description

std::string TrelNetworkModel::get_instance() {
  auto instance = network_settings_cache::get(name)->find(INSTANCE_KEY);
  return instance ? instance_text(*instance) : std::string();
}

}  // namespace trel::models
