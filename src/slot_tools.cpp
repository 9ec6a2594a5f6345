#include "slot_tools.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "kept/folder_watch.h"
#include "kept/process_table.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_networks.h"
#include "models/network_settings_cache.h"
#include "outside/models/settings.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel::slot_tools {
namespace folder_watch = models::folder_watch;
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

// What one network's file stores as its instance id: none, an integer, or a value that is no
// integer (an error for whoever collects the ids, as reading it afresh would be).
struct StoredId {
  std::optional<long long> id;
  std::optional<std::string> error;
  bool vouched = false;  // the folder watch tracks the file: a change of it will be told
};

// The network `model`, described first (as the start-up pass does, with one process-table
// reading for all), and its stored id, read through the settings cache. A network that vanished
// meanwhile is nullopt; one that cannot be read counts without an id (logged), so one broken
// network never keeps ids from being chosen for the others.
std::optional<StoredId> read_stored_id(models::TrelNetworkModel& model, process_table::ProcessTable& processes,
                                       const folder_watch::Mark& folder) {
  StoredId stored;
  // Tracked before it is read, so that a change from now on is told (kept/folder_watch.h).
  stored.vouched = folder && folder_watch::track(folder.watch, model.name + configs::TREL_NETWORK_EXT());
  std::shared_ptr<const models::network_settings_cache::NetworkSettings> settings;
  try {
    settings = models::network_settings_cache::get(model.name);
  } catch (const NotFound&) {
    return std::nullopt;
  } catch (const StorageError& e) {
    TREL_LOG_ERROR(log::get("slot_tools"), "the instance id of TRELNet {} cannot be read: {}", model.name, e.what());
    return stored;
  }
  try {
    models::network_description::json(model, processes, *settings);
    if (auto row = settings->find(TRELNET_INSTANCE_ID_KEY)) stored.id = row->value_int();
  } catch (const StorageError& e) {
    stored.error = e.what();
  }
  return stored;
}

// The stored ids of every network of the network folder, kept between calls while the folder
// watch vouches for them: a call reads again only the files that the watch tells changed, were
// made, deleted or renamed since the last call (and any file it could not track), so that a
// create costs what changed since the last one, not a reading of every network. Where the watch
// cannot tell (off, not a local file system, its queue overflowed, too many changes since), every
// network is read again, as each call did before.
//
// One mutex guards it, held for a whole refresh so that two refreshes never interleave; nothing
// else is locked under it but the settings cache's and the registry's own short locks.
class IdIndex {
 public:
  // Refreshes the index and calls `use` with it under the lock.
  template <typename Use>
  auto with_fresh(Use&& use) {
    std::lock_guard lock(mutex_);
    try {
      refresh();
    } catch (...) {
      folder_.clear();  // kept ids half brought up to date: the next call reads every network again
      throw;
    }
    if (!errors_.empty()) throw StorageError(errors_.begin()->second);
    return use(*this);
  }

  // The ids of the automatic range in use (each once), ascending.
  const std::map<std::uint32_t, int>& in_range() const { return in_range_; }
  // Whether a network other than those in `ignored` stores `id`.
  bool held_by_other(long long id, const std::optional<std::set<std::string>>& ignored) const {
    const auto found = counts_.find(id);
    int holders = found == counts_.end() ? 0 : found->second;
    if (ignored) {
      for (const auto& name : *ignored) {
        const auto it = by_name_.find(name);
        if (it != by_name_.end() && it->second.id == id) --holders;
      }
    }
    return holders > 0;
  }
  // The number of network files read so far.
  std::uint64_t files_read() const { return files_read_.load(); }

 private:
  void refresh() {
    const std::string folder = configs::TREL_NETWORK_DIR();
    const std::string ext = configs::TREL_NETWORK_EXT();
    std::optional<folder_watch::Changes> changes;
    if (!folder_.empty() && folder == folder_ && ext == ext_) changes = folder_watch::touched_since(mark_);
    auto processes = models::TrelNetworkRunAccess::running_processes();
    if (!changes) {
      rebuild(folder, ext, processes);
      return;
    }
    std::set<std::string> names;
    for (const auto& file : changes->files) {
      if (file.size() > ext.size()) names.insert(file.substr(0, file.size() - ext.size()));
    }
    names.insert(unvouched_.begin(), unvouched_.end());
    mark_ = changes->now;
    for (const auto& name : names) {
      forget(name);
      auto model = models::TrelNetworkRegistry::find(name);
      if (!model) continue;
      if (auto stored = read_stored_id(*model, processes, mark_)) keep(name, std::move(*stored));
      ++files_read_;
    }
  }

  // Every network read again; kept only when the watch can tell the changes from now on.
  void rebuild(const std::string& folder, const std::string& ext, process_table::ProcessTable& processes) {
    folder_ = folder;
    ext_ = ext;
    mark_ = folder_watch::mark_now(folder);  // before the folder is read: what comes later is told
    by_name_.clear();
    counts_.clear();
    in_range_.clear();
    errors_.clear();
    unvouched_.clear();
    for (const auto& model : models::TrelNetworkRegistry::all()) {
      if (auto stored = read_stored_id(*model, processes, mark_)) keep(model->name, std::move(*stored));
      ++files_read_;
    }
    if (!mark_) folder_.clear();  // nothing vouches: the next call reads every network again
  }

  void keep(const std::string& name, StoredId stored) {
    if (stored.id) {
      ++counts_[*stored.id];
      if (*stored.id >= AUTO_ASSIGN_RANGE_START && *stored.id <= AUTO_ASSIGN_RANGE_END)
        ++in_range_[static_cast<std::uint32_t>(*stored.id)];
    }
    if (stored.error) errors_[name] = *stored.error;
    if (!stored.vouched) unvouched_.insert(name);
    by_name_[name] = std::move(stored);
  }

  void forget(const std::string& name) {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    if (const auto id = it->second.id) {
      if (--counts_[*id] == 0) counts_.erase(*id);
      if (*id >= AUTO_ASSIGN_RANGE_START && *id <= AUTO_ASSIGN_RANGE_END) {
        const auto key = static_cast<std::uint32_t>(*id);
        if (--in_range_[key] == 0) in_range_.erase(key);
      }
    }
    errors_.erase(name);
    unvouched_.erase(name);
    by_name_.erase(it);
  }

  std::mutex mutex_;
  std::string folder_, ext_;  // of the kept ids; empty folder: nothing kept
  folder_watch::Mark mark_;   // the watch's mark when the kept ids were last brought up to date
  std::unordered_map<std::string, StoredId> by_name_;
  std::unordered_map<long long, int> counts_;  // networks by stored id
  std::map<std::uint32_t, int> in_range_;      // the same for the ids of the automatic range
  std::map<std::string, std::string> errors_;  // networks whose stored id is no integer, and the error
  std::set<std::string> unvouched_;            // networks whose file the watch does not track
  std::atomic<std::uint64_t> files_read_{0};
};

IdIndex& id_index() {
  static NoDestructor<IdIndex> index;  // never destroyed: any thread may create until the end
  return *index;
}

// A draw of the automatic range that `in_use` does not hold, else (after printing
// RANDOM_FAILED_MESSAGE) the first gap of the range, as generate_unique_trelnet_id chooses.
std::uint32_t unique_id_outside(const std::map<std::uint32_t, int>& in_use) {
  for (int i = 0; i < RANDOM_INSTANCE_ID_RETRIES; ++i) {
    const std::uint32_t candidate = draw(AUTO_ASSIGN_RANGE_START, AUTO_ASSIGN_RANGE_END);
    if (!in_use.contains(candidate)) return candidate;
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(in_use.size());
  for (const auto& [id, holders] : in_use) ids.push_back(id);
  // Every draw again would find an id in use, so the list's own search runs at once.
  std::printf("%s\n", std::string(RANDOM_FAILED_MESSAGE).c_str());
  std::fflush(stdout);
  const std::uint64_t first = find_first_available_trelnet_id(ids, 0, static_cast<std::int64_t>(ids.size()) - 1);
  if (first > AUTO_ASSIGN_RANGE_END) throw Conflict("every instance id of the automatic range is taken");
  return static_cast<std::uint32_t>(first);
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
  return id_index().with_fresh([](const IdIndex& index) { return unique_id_outside(index.in_range()); });
}

bool is_instance_conflicting(std::uint32_t potential_trelnet_id,
                             const std::optional<std::set<std::string>>& ignored_trelnets) {
  if (potential_trelnet_id == ID_SERVER_ANY) return true;
  return id_index().with_fresh([&](const IdIndex& index) {
    return index.held_by_other(static_cast<long long>(potential_trelnet_id), ignored_trelnets);
  });
}

std::uint64_t stored_ids_read() { return id_index().files_read(); }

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

// The instance-id pass of the start-up: gives every stored network an instance id that no other network holds: of networks that share
// one, the first (in the registry's order) keeps it; the others, and networks without one, get a
// free id of the automatic range. A stored id that is no decimal integer is logged and replaced. A
// network that vanishes or cannot be read is logged and skipped, and a full automatic range leaves
// the networks as they are (logged): one broken network never keeps the service from starting.
void instance_id_pass() {
  auto logger = log::get("app");  // a step of the application's start-up
  std::vector<nlohmann::ordered_json> trelnets_list;
  auto processes = models::TrelNetworkRunAccess::running_processes();  // one reading for the pass
  for (const auto& model : models::TrelNetworkRegistry::all()) {
    if (auto entry = models::network_description::list_entry(*model, processes))
      trelnets_list.push_back(std::move(*entry));
  }
  std::vector<long long> existing_ids;
  std::vector<std::uint32_t> taken;  // the ids of the automatic range held so far
  std::vector<nlohmann::ordered_json> needs_id;
  for (const nlohmann::ordered_json& description : trelnets_list) {
    const std::string name = description["name"].get<std::string>();
    try {
      // Read through the settings cache: a database is opened only to drop a row.
      auto row = models::network_settings_cache::get(name)->find(TRELNET_INSTANCE_ID_KEY);
      if (!row) {
        needs_id.push_back(description);
        continue;
      }
      std::optional<long long> id;
      try {
        id = row->value_int();
      } catch (const StorageError&) {
        TREL_LOG_ERROR(logger, "TRELNet {} has an instance id that is not a decimal integer ('{}'); it gets a new one",
                       name, row->value_text());
      }
      if (!id || std::find(existing_ids.begin(), existing_ids.end(), *id) != existing_ids.end()) {
        db::ScopedSession session(name);
        if (auto stored = models::SettingsModel::find(std::string(TRELNET_INSTANCE_ID_KEY), models::SYSTEM_CLASS,
                                                      models::SYSTEM_ID)) {
          stored->remove();
        }
        needs_id.push_back(description);
        db::commit();
      } else {
        existing_ids.push_back(*id);
        if (*id >= AUTO_ASSIGN_RANGE_START && *id <= AUTO_ASSIGN_RANGE_END) {
          taken.push_back(static_cast<std::uint32_t>(*id));
        }
      }
    } catch (const Error& e) {
      TREL_LOG_ERROR(logger, "TRELNet {} is skipped: its database cannot be read: {}", name, e.what());
    }
  }
  // The ids are chosen from what the pass has seen and given so far (nothing else writes ids
  // while the service loads), so no choice reads every network again.
  std::sort(taken.begin(), taken.end());
  for (const nlohmann::ordered_json& description : needs_id) {
    const std::string name = description["name"].get<std::string>();
    std::uint32_t instance = 0;
    try {
      instance = generate_unique_trelnet_id(taken);
    } catch (const Conflict& e) {
      TREL_LOG_ERROR(logger, "no instance id is left for TRELNet {} and those after it: {}", name, e.what());
      return;
    }
    try {
      assign_trelnet_instance(name, instance);
      TREL_LOG_INFO(logger, "TRELNet {} got the instance id {}", name, instance);
      taken.insert(std::upper_bound(taken.begin(), taken.end(), instance), instance);
    } catch (const db::DatabaseError&) {
      std::fputs((std::string(ASSIGN_FAILED_MESSAGE) + name + "\n").c_str(), stdout);
      std::fflush(stdout);
    } catch (const NotFound& e) {
      TREL_LOG_WARN(logger, "TRELNet {} vanished before it got an instance id: {}", name, e.what());
    }
  }
}

}  // namespace trel::slot_tools
