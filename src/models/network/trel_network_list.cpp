#include "models/network/trel_network_list.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/no_destructor.h"
#include "kept/folder_watch.h"
#include "models/network/internal/network_folder.h"
#include "models/network/internal/trel_network_internals.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_networks.h"
#include "models/network_settings_cache.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel::models {
namespace {

using network_settings_cache::NetworkSettings;

// A network's running and shutting-down states as an entry shows them.
constexpr std::uint8_t RUNNING = 1, SHUTTING_DOWN = 2;

// The settings that a list is made for, read once for the request.
struct Settings {
  std::string folder, ext, base;
  bool testing = false;
  static Settings now() {
    return {configs::TREL_NETWORK_DIR(), configs::TREL_NETWORK_EXT(), configs::BASE_NETWORK_FILE(), configs::TESTING()};
  }
};

// A list kept for one state of the folder and the registry; immutable once kept.
struct KeptList {
  std::string folder, ext, base;
  std::uint64_t registry_version = 0;
  // Before the scan, or when the files changed since were told.
  folder_watch::Mark mark;
  // In registration order, each with its reading from the store and its states as the text shows
  // them.
  std::vector<std::shared_ptr<TrelNetworkModel>> models;
  std::vector<std::shared_ptr<const NetworkSettings>> readings;
  std::vector<std::uint8_t> states;
  // The process-table reading that the states were answered from, and the models it showed running
  // (their places in `models`): while the reading is the same, no other model runs.
  std::shared_ptr<const void> reading;
  std::vector<std::size_t> shown_running;
  std::shared_ptr<const std::string> text;  // the JSON array
  std::shared_ptr<const std::string> body;  // the envelope around it, or null
  ListEnvelope envelope = nullptr;          // what wrote `body`
};

struct Kept {
  std::mutex mutex;  // guards list; held only to copy or replace the pointer
  std::shared_ptr<const KeptList> list;
};

Kept& kept() {
  static NoDestructor<Kept> k;  // request threads may still list while the process exits
  return *k;
}

std::shared_ptr<const KeptList> kept_list() {
  std::lock_guard lock(kept().mutex);
  return kept().list;
}

// Keeps `next` in place of `list` unless another one has replaced it meanwhile.
void replace(const std::shared_ptr<const KeptList>& list, std::shared_ptr<const KeptList> next) {
  std::lock_guard lock(kept().mutex);
  if (kept().list == list) std::swap(kept().list, next);  // the old one released after the lock
}

// The text of the list of `models` with their `readings` and `states`.
std::string written(const KeptList& list) {
  std::size_t size = 2;
  for (const auto& reading : list.readings) {
    size += reading->derived_text(detail::settings_members_text).size() + 96;
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < list.models.size(); ++i) {
    if (i > 0) out.append(", ");
    network_description::append_entry(list.models[i]->name, list.states[i] & RUNNING, list.states[i] & SHUTTING_DOWN,
                                      *list.readings[i], out);
  }
  out.push_back(']');
  return out;
}

// The states of every network of `list` now, with the reading they came from, into `out`: each
// network's running test starting its workers (TrelNetworkRunAccess::Workers::START), or with `decline`
// starting nothing (false when a network would need them started). While the reading is the one
// of `list`, only the networks it showed running are asked again; and while no stop command may
// be under way, no network is asked whether it is shutting down.
bool states_now(const KeptList& list, process_table::ProcessTable& table, bool testing, bool decline, KeptList& out) {
  out.reading = testing ? nullptr : table.reading();
  const bool same = out.reading && out.reading == list.reading;
  const auto workers = decline ? TrelNetworkRunAccess::Workers::DECLINE : TrelNetworkRunAccess::Workers::START;
  out.states.assign(list.models.size(), 0);
  out.shown_running.clear();
  const auto asked = [&](std::size_t i) {
    const std::optional<bool> running = TrelNetworkRunAccess::running(*list.models[i], table, workers, testing);
    if (running && *running) {
      out.states[i] = RUNNING;
      out.shown_running.push_back(i);
    }
    return running.has_value();
  };
  if (same) {
    for (const std::size_t i : list.shown_running) {
      if (!asked(i)) return false;
    }
  } else {
    for (std::size_t i = 0; i < list.models.size(); ++i) {
      if (!asked(i)) return false;
    }
  }
  if (TrelNetworkRunAccess::stops_pending()) {
    for (std::size_t i = 0; i < list.models.size(); ++i) {
      if (list.models[i]->is_shutting_down()) out.states[i] |= SHUTTING_DOWN;
    }
  }
  if (!testing && !out.reading) out.reading = table.reading();  // the reading the tests above took
  return true;
}

// `list` with its readings taken again where the watch told a change since its mark (from the
// store's vouched readings alone with `decline`), or every reading when it cannot tell; null when a
// reading is not vouched for with `decline`, or cannot be had (the caller then makes the list
// afresh, or declines).
std::shared_ptr<KeptList> read_again(const KeptList& list, bool decline) {
  auto next = std::make_shared<KeptList>(list);
  next->body = nullptr;
  std::optional<folder_watch::Changes> changes = folder_watch::changed_since(list.mark);
  if (!changes) {
    if (!folder_watch::names_unchanged(list.mark)) return nullptr;
    changes = folder_watch::Changes{{}, folder_watch::mark_now(list.folder)};
    if (!changes->now) return nullptr;
    for (const auto& model : list.models) changes->files.push_back(model->name + list.ext);
  }
  next->mark = std::move(changes->now);  // before the readings below: they hold at it
  const network_settings_cache::Folder folder{next->folder, next->ext};
  for (std::size_t i = 0; i < next->models.size(); ++i) {
    const std::string& name = next->models[i]->name;
    if (std::find(changes->files.begin(), changes->files.end(), name + next->ext) == changes->files.end()) continue;
    auto reading = network_settings_cache::vouched(name, folder);
    if (!reading && !decline) {
      try {
        reading = network_settings_cache::get(name, folder);
      } catch (const Error&) {
        return nullptr;
      }
      if (network_settings_cache::vouched(name, folder) != reading) return nullptr;  // not kept: not to be vouched for
    }
    if (!reading) return nullptr;
    next->readings[i] = std::move(reading);
  }
  return next;
}

// Writes `list`'s text (and its body with `envelope`) for its states, and keeps it in place of `old`.
std::shared_ptr<const KeptList> rewritten(std::shared_ptr<KeptList> list, ListEnvelope envelope,
                                          const std::shared_ptr<const KeptList>& old) {
  list->text = std::make_shared<const std::string>(written(*list));
  list->envelope = envelope;
  list->body = envelope ? std::make_shared<const std::string>(envelope(*list->text)) : nullptr;
  std::shared_ptr<const KeptList> kept = std::move(list);
  replace(old, kept);
  return kept;
}

// The list from the kept one when it holds for `settings` (and its readings can be had without
// blocking with `decline`), its text written again only for what changed; null otherwise.
std::shared_ptr<const KeptList> from_kept(const Settings& settings, process_table::ProcessTable& table,
                                          ListEnvelope envelope, bool decline) {
  auto list = kept_list();
  if (!list || list->folder != settings.folder || list->ext != settings.ext || list->base != settings.base ||
      list->registry_version != TrelNetworkRegistry::networks().version()) {
    return nullptr;
  }
  if (decline && (list->models.size() > MOST_NETWORKS_LISTED_READY ||
                  (!settings.testing && !list->models.empty() && !table.ready()))) {
    return nullptr;
  }
  std::shared_ptr<KeptList> next;
  if (!folder_watch::nothing_changed(list->mark)) {
    next = read_again(*list, decline);
    if (!next) return nullptr;
  }
  KeptList now;
  if (!states_now(*list, table, settings.testing, decline, now)) return nullptr;
  const bool same_text = !next && now.states == list->states && (!envelope || list->envelope == envelope);
  if (same_text && now.reading == list->reading) return list;
  if (!next) next = std::make_shared<KeptList>(*list);
  next->states = std::move(now.states);
  next->shown_running = std::move(now.shown_running);
  next->reading = std::move(now.reading);
  if (!same_text) return rewritten(std::move(next), envelope, list);
  // The same text from another reading: kept with it, so that the next request asks no name again.
  std::shared_ptr<const KeptList> kept = std::move(next);
  replace(list, kept);
  return kept;
}

// The list made afresh: the folder scanned, each network's reading through the store. Kept when
// the watch vouches for the scan and for every reading; else `text` alone is what it gives.
std::shared_ptr<const KeptList> made_afresh(const Settings& settings, process_table::ProcessTable& table,
                                            ListEnvelope envelope) {
  const NetworkFolder folder;
  auto list = std::make_shared<KeptList>();
  list->folder = settings.folder;
  list->ext = settings.ext;
  list->base = settings.base;
  list->mark = folder_watch::mark_now(folder.path());  // before the scan
  const auto models = detail::registered_for(detail::scan_network_folder(folder));
  auto [registered, version] = TrelNetworkRegistry::networks().versioned_values();
  list->registry_version = version;
  // Kept only for the registry's version that the models belong to.
  bool keep = list->mark && registered.size() == models.size() &&
              std::equal(models.begin(), models.end(), registered.begin());
  const network_settings_cache::Folder files{folder.path(), folder.ext()};
  std::vector<std::shared_ptr<const NetworkSettings>> readings(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    try {
      readings[i] = network_settings_cache::get(models[i]->name, files);
    } catch (const Error&) {
      // Listed with its error or left out, as the model decides; never kept.
    }
    keep = keep && readings[i] && network_settings_cache::vouched(models[i]->name, files) == readings[i];
  }
  if (keep && folder_watch::names_unchanged(list->mark)) {
    list->models = models;
    list->readings = std::move(readings);
    KeptList now;
    states_now(*list, table, settings.testing, false, now);
    list->states = std::move(now.states);
    list->shown_running = std::move(now.shown_running);
    list->reading = std::move(now.reading);
    return rewritten(std::move(list), envelope, kept_list());
  }
  // What this request gives; nothing is kept.
  std::string out = "[";
  bool first = true;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::size_t mark = out.size();
    if (!first) out.append(", ");
    if (readings[i]) {
      network_description::append_entry(models[i]->name,
                                        *TrelNetworkRunAccess::running(*models[i], table,
                                                                       TrelNetworkRunAccess::Workers::START,
                                                                       settings.testing),
                                        models[i]->is_shutting_down(), *readings[i], out);
      first = false;
    } else if (network_description::append_list_entry(*models[i], table, folder, out)) {
      first = false;
    } else {
      out.resize(mark);
    }
  }
  out.push_back(']');
  list->text = std::make_shared<const std::string>(std::move(out));
  list->body = envelope ? std::make_shared<const std::string>(envelope(*list->text)) : nullptr;
  return list;
}

std::shared_ptr<const KeptList> current(process_table::ProcessTable& table, ListEnvelope envelope) {
  const Settings settings = Settings::now();
  if (auto list = from_kept(settings, table, envelope, false)) return list;
  return made_afresh(settings, table, envelope);
}

std::shared_ptr<const KeptList> ready(process_table::ProcessTable& table, ListEnvelope envelope) {
  auto list = from_kept(Settings::now(), table, envelope, true);
  if (!list || list->text->size() > configs::MAX_LOOP_REPLY_BYTES()) return nullptr;
  return list;
}

}  // namespace

std::string network_list_text(process_table::ProcessTable& table) { return *current(table, nullptr)->text; }

std::shared_ptr<const std::string> network_list_body(process_table::ProcessTable& table, ListEnvelope envelope) {
  return current(table, envelope)->body;
}

std::optional<std::string> ready_network_list_text(process_table::ProcessTable& table) {
  auto list = ready(table, nullptr);
  if (!list) return std::nullopt;
  return *list->text;
}

std::shared_ptr<const std::string> ready_network_list_body(process_table::ProcessTable& table, ListEnvelope envelope) {
  auto list = ready(table, envelope);
  return list ? list->body : nullptr;
}

void forget_network_list() {
  std::shared_ptr<const KeptList> dropped;  // released after the lock
  std::lock_guard lock(kept().mutex);
  dropped = std::move(kept().list);
}

}  // namespace trel::models
