#include "slot_tools.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <random>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "db.h"
#include "models/network_settings_cache.h"
#include "models/trel_network_description.h"
#include "models/trel_networks.h"
#include "outside/models/settings.h"

namespace trel::slot_tools {
namespace {

struct Random {
  std::mutex mutex;
  RandomSource source;  // empty: the default engine below
  std::mt19937_64 engine{std::random_device{}()};
};

Random& random_state() {
  static NoDestructor<Random> state;  // never destroyed: any thread may draw until the end
  return *state;
}

std::uint32_t draw(std::uint32_t low, std::uint32_t high) {
  Random& r = random_state();
  std::lock_guard lock(r.mutex);
  if (r.source) return r.source(low, high);
  return std::uniform_int_distribution<std::uint32_t>(low, high)(r.engine);
}

// The stored networks with their stored ids, each network described first (as the start-up pass
// does) with one reading of the process table for all of them. Each database is looked at once,
// through the settings cache, which reads the file again only when it changed. A network that
// vanished meanwhile is left out; one that cannot be read is kept without an id (logged), so one
// broken network never keeps ids from being chosen for the others. A stored id that is not a
// decimal integer still throws StorageError.
std::vector<std::pair<std::string, std::optional<long long>>> described_ids() {
  std::vector<std::pair<std::string, std::optional<long long>>> ids;
  auto processes = models::TrelNetworkRuns::running_processes();
  for (const auto& model : models::TrelNetworkRegistry::all()) {
    std::shared_ptr<const models::network_settings_cache::NetworkSettings> settings;
    try {
      settings = models::network_settings_cache::get(model->name);
    } catch (const NotFound&) {
      continue;
    } catch (const StorageError& e) {
      TREL_LOG_ERROR(log::get("slot_tools"), "the instance id of TRELNet {} cannot be read: {}", model->name, e.what());
      ids.emplace_back(model->name, std::nullopt);
      continue;
    }
    models::network_description::json(*model, processes, *settings);
    std::optional<long long> id;
    if (auto row = settings->find(TRELNET_INSTANCE_ID_KEY)) id = row->value_int();
    ids.emplace_back(model->name, id);
  }
  return ids;
}

}  // namespace

void set_random_source(RandomSource source) {
  Random& r = random_state();
  std::lock_guard lock(r.mutex);
  r.source = std::move(source);
}

std::uint64_t find_first_available_trelnet_id(const std::vector<std::uint32_t>& ray, std::int64_t start_idx,
                                              std::int64_t end_idx) {
  // Iterative form of the halving search: the id at index i is at least START + i, and equals it
  // exactly when no gap lies at or before i.
  while (true) {
    if (start_idx > end_idx) return static_cast<std::uint64_t>(end_idx) + AUTO_ASSIGN_RANGE_START + 1;
    if (static_cast<std::int64_t>(ray[start_idx]) - AUTO_ASSIGN_RANGE_START != start_idx) {
      return static_cast<std::uint64_t>(start_idx) + AUTO_ASSIGN_RANGE_START;
    }
    const std::int64_t mid_idx = (start_idx + end_idx) / 2;
    if (static_cast<std::int64_t>(ray[mid_idx]) - AUTO_ASSIGN_RANGE_START == mid_idx) start_idx = mid_idx + 1;
    else end_idx = mid_idx;
  }
}

std::uint32_t generate_unique_trelnet_id(std::vector<std::uint32_t>& trelnet_ids) {
  std::vector<std::uint32_t> sorted = trelnet_ids;
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < RANDOM_INSTANCE_ID_RETRIES; ++i) {
    const std::uint32_t candidate = draw(AUTO_ASSIGN_RANGE_START, AUTO_ASSIGN_RANGE_END);
    if (!std::binary_search(sorted.begin(), sorted.end(), candidate)) return candidate;
  }
  std::printf("%s\n", std::string(RANDOM_FAILED_MESSAGE).c_str());
  std::fflush(stdout);
  trelnet_ids.swap(sorted);  // the caller's list, sorted ascending
  // The gap search needs distinct ids of the range; ids outside it never block a choice.
  const auto in_range = [](std::uint32_t id) { return id >= AUTO_ASSIGN_RANGE_START && id <= AUTO_ASSIGN_RANGE_END; };
  const bool clean = std::all_of(trelnet_ids.begin(), trelnet_ids.end(), in_range) &&
                     std::adjacent_find(trelnet_ids.begin(), trelnet_ids.end()) == trelnet_ids.end();
  std::vector<std::uint32_t> filtered;
  if (!clean) {
    std::copy_if(trelnet_ids.begin(), trelnet_ids.end(), std::back_inserter(filtered), in_range);
    filtered.erase(std::unique(filtered.begin(), filtered.end()), filtered.end());
  }
  const std::vector<std::uint32_t>& ray = clean ? trelnet_ids : filtered;
  const std::uint64_t first = find_first_available_trelnet_id(ray, 0, static_cast<std::int64_t>(ray.size()) - 1);
  if (first > AUTO_ASSIGN_RANGE_END) throw Conflict("every instance id of the automatic range is taken");
  return static_cast<std::uint32_t>(first);
}

std::uint32_t get_available_instance() {
  std::set<std::uint32_t> in_use;
  for (const auto& [name, id] : described_ids()) {
    if (id && *id >= AUTO_ASSIGN_RANGE_START && *id <= AUTO_ASSIGN_RANGE_END)
      in_use.insert(static_cast<std::uint32_t>(*id));
  }
  std::vector<std::uint32_t> ids(in_use.begin(), in_use.end());
  return generate_unique_trelnet_id(ids);
}

bool is_instance_conflicting(std::uint32_t potential_trelnet_id,
                             const std::optional<std::set<std::string>>& ignored_trelnets) {
  if (potential_trelnet_id == ID_SERVER_ANY) return true;
  for (const auto& [name, id] : described_ids()) {
    if (ignored_trelnets && ignored_trelnets->count(name)) continue;
    if (id && *id == static_cast<long long>(potential_trelnet_id)) return true;
  }
  return false;
}

void assign_trelnet_instance(const std::string& trelnet_file_name, std::uint32_t instance) {
  db::ScopedSession session(trelnet_file_name);
  models::SettingsModel row{std::string(TRELNET_INSTANCE_ID_KEY)};
  row.update(std::to_string(instance));
  row.save();
  db::commit();
}

void update_trelnet_instance(const std::string& trelnet_file_name, std::uint32_t instance) {
  db::ScopedSession session(trelnet_file_name);
  auto row = models::SettingsModel::find(std::string(TRELNET_INSTANCE_ID_KEY));
  if (!row) throw NotFound("TRELNet " + trelnet_file_name + " has no instance id to update");
  row->update(std::to_string(instance));
  row->save();
  db::commit();
}

}  // namespace trel::slot_tools
