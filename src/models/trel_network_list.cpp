#include "models/trel_network_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/no_destructor.h"
#include "configs.h"
#include "file_state.h"
#include "models/folder_watch.h"
#include "models/internal/network_folder.h"
#include "models/internal/trel_network_internals.h"
#include "models/network_settings_cache.h"
#include "models/trel_network_description.h"
#include "models/trel_networks.h"

namespace trel::models {
namespace {

using file_state::FileStatus;

// The handles of kept lists open now, over the whole process: NETWORK_LIST_FILE_HANDLES bounds
// them together, however many lists are in use at once.
std::atomic<std::size_t>& open_handles() {
  static NoDestructor<std::atomic<std::size_t>> n(0);
  return *n;
}

// A handle of a file opened with O_PATH: it reads nothing and holds no lock, and closing it
// releases no lock of this process (the descriptors opened for reading or writing would). One of
// the process's bounded handles (open_handles).
class PathHandle {
 public:
  PathHandle() = default;
  // A handle of `name` in the folder, or none (not valid) when the process holds the bound's worth.
  PathHandle(int folder_fd, const std::string& name) {
    std::size_t held = open_handles().load();
    do {
      if (held >= configs::NETWORK_LIST_FILE_HANDLES()) return;
    } while (!open_handles().compare_exchange_weak(held, held + 1));
    fd_ = ::openat(folder_fd, name.c_str(), O_PATH | O_CLOEXEC);
    if (fd_ < 0) open_handles().fetch_sub(1);
  }
  ~PathHandle() {
    if (fd_ >= 0) {
      ::close(fd_);
      open_handles().fetch_sub(1);
    }
  }
  PathHandle(PathHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PathHandle& operator=(PathHandle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Whether the file has exactly `status` now.
  bool has(const FileStatus& status) const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && FileStatus::of(st) == status;
  }

 private:
  int fd_ = -1;
};

// One network of a kept list.
struct Listed {
  std::shared_ptr<TrelNetworkModel> model;
  std::string head;   // {"name": "NAME"
  std::string tail;   // the members from the stored rows and the closing brace
  PathHandle handle;  // not valid: the entry is checked through the settings cache at each use
  FileStatus status;  // of the file that `tail` was written from
  // The folder's change notification for the file when it vouches for it (see watched_entry):
  // then no handle is held, and the entry holds while no change of the file was queued since.
  folder_watch::Mark mark;
  std::string file;  // the file's name in the folder, for the watch
};

// A list kept for one state of the folder and the registry.
struct KeptList {
  std::string folder_path, ext, base;
  FileStatus folder;            // when the list was made
  bool folder_settled = false;  // settled and unchanged while the list was made: its status alone validates the handles
  std::uint64_t registry_version = 0;
  // In registration order; shared by the lists that replace this one for changed files.
  std::vector<std::shared_ptr<const Listed>> networks;
  std::size_t text_size = 0;      // of the last list written from it
  std::int64_t retry_after = -1;  // from then on (real-time seconds) a new list may hold more handles
  // The folder's change notification before the list's scan: while no name of a network file
  // changed since, the scan is what it was, whatever the folder's times say (a rollback journal
  // comes and goes with each write); while nothing changed since, every watched entry holds.
  folder_watch::Mark names_mark;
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

// Drops `list` unless another one has replaced it meanwhile.
void drop(const std::shared_ptr<const KeptList>& list) {
  std::shared_ptr<const KeptList> dropped;  // released after the lock
  std::lock_guard lock(kept().mutex);
  if (kept().list == list) dropped = std::move(kept().list);
}

// Keeps `next` in place of `list` unless another one has replaced it meanwhile.
void replace(const std::shared_ptr<const KeptList>& list, std::shared_ptr<const KeptList> next) {
  std::lock_guard lock(kept().mutex);
  if (kept().list == list) std::swap(kept().list, next);  // the old one released after the lock
}

// The running and shutting-down states of `model`, `running` as given.
void append_states(TrelNetworkModel& model, bool running, std::string& out) {
  out.append(running ? ", \"running\": true" : ", \"running\": false");
  out.append(model.is_shutting_down() ? ", \"shutting_down\": true" : ", \"shutting_down\": false");
}

// The running state of `model` as is_running answers it (never running while `testing`: the
// TESTING setting, read once for the list). is_running is asked only for a network that the table
// shows running: for the others it answers false and does nothing else.
bool running_state(TrelNetworkModel& model, process_table::ProcessTable& table, bool testing) {
  return !testing && table.runs(model.name) && model.is_running(table);
}

// The inode of each name's file, as the scan `entries` saw it (keys view the entries' names).
std::unordered_map<std::string_view, ino_t> inodes_of(const std::vector<detail::FolderEntry>& entries) {
  std::unordered_map<std::string_view, ino_t> inodes;
  inodes.reserve(entries.size());
  for (const auto& entry : entries) inodes.emplace(entry.name, entry.inode);
  return inodes;
}

// The status of the folder that the path names now (by path: a kept list needs no open folder).
FileStatus folder_status(const NetworkFolder& folder) {
  auto status = FileStatus::of_path(folder.path());
  if (!status) throw Error("cannot list " + folder.path() + ": " + detail::errno_text());
  return *status;
}

// The watched entry of `network` made again from `reading`, or null when the reading cannot vouch
// for it (no status or mark, or another file under the name).
std::shared_ptr<const Listed> entry_from(const Listed& network, network_settings_cache::Validated reading) {
  if (!reading.settings || !reading.status || !reading.mark || reading.status->inode != network.status.inode) {
    return nullptr;
  }
  std::string tail = reading.settings->derived_text(detail::settings_members_text);
  tail.push_back('}');
  return std::make_shared<const Listed>(
      Listed{network.model, network.head, std::move(tail), {}, *reading.status, std::move(reading.mark), network.file});
}

// `list` with the entries of the files changed since its mark made again from their new readings,
// the others shared, and the mark moved to the moment the changes were told, at which every entry
// holds: what a change costs is the changed entries alone. The readings come through the settings
// cache, or with `decline` only from its vouched readings (nothing that may block). Null when the
// watch cannot tell the changed files or a changed entry has no watched reading (the caller then
// checks entry by entry); `unread` then tells that with `decline` a changed entry would need a
// reading.
std::shared_ptr<const KeptList> patched(const std::shared_ptr<const KeptList>& list, const NetworkFolder& folder,
                                        bool decline, bool& unread) {
  unread = false;
  auto changes = folder_watch::changed_since(list->names_mark);
  if (!changes) return nullptr;
  auto next = std::make_shared<KeptList>(*list);
  next->names_mark = std::move(changes->now);
  for (auto& network : next->networks) {
    if (!network->mark ||
        std::find(changes->files.begin(), changes->files.end(), network->file) == changes->files.end()) {
      continue;
    }
    network_settings_cache::Validated reading;
    if (decline) {
      reading = network_settings_cache::vouched(network->model->name, {-1, folder.path(), folder.ext()});
      unread = !reading.settings;
      if (unread) return nullptr;
    } else {
      try {
        reading = network_settings_cache::get_validated(network->model->name,
                                                        {folder.fd(), folder.path(), folder.ext()});
      } catch (const Error&) {
        return nullptr;  // listed as the model lists it, by the entry's own check
      }
    }
    auto entry = entry_from(*network, std::move(reading));
    if (!entry) return nullptr;
    next->text_size = next->text_size + entry->tail.size() - std::min(next->text_size, network->tail.size());
    network = std::move(entry);
  }
  return next;
}

// How from_kept treats an entry that its kept text does not answer.
enum class Unkept {
  Read,     // listed as the model lists it (the settings cache), and the kept list renewed
  Decline,  // no list: the caller must not block, and the entry would need a reading
};

// The list from the kept one. With `inodes` null the folder and the registry are as they were when
// the kept list was made, so each handle stands for the file of its name; otherwise the folder was
// scanned again (`models` are the registered models now, `inodes` the inode of each name's file as
// the scan saw it), and a kept entry holds only while its handle is of the file its name has now.
// With Unkept::Decline (never with a scan) nothing that may block is done: nullopt instead when an
// entry is not answered by its kept text, when the running states would need a reading of the
// table or a running network's workers would have to be started, or when the list is due for
// renewal.
std::optional<std::string> from_kept(std::shared_ptr<const KeptList> list, const NetworkFolder& folder,
                                     process_table::ProcessTable& table, std::int64_t now, Unkept unkept,
                                     const std::vector<std::shared_ptr<TrelNetworkModel>>* models = nullptr,
                                     const std::unordered_map<std::string_view, ino_t>* inodes = nullptr) {
  const bool testing = configs::TESTING();
  const bool decline = unkept == Unkept::Decline;
  // No change of any watched file since the list was made: each watched entry holds without a
  // look at its file (one look at the queue for the whole list). After a change, the entries of the
  // changed files are made again and the list with them kept in its place.
  bool watched_hold = list->names_mark && folder_watch::nothing_changed(list->names_mark);
  if (list->names_mark && !watched_hold && !models) {
    bool unread = false;
    if (auto next = patched(list, folder, decline, unread)) {
      replace(list, next);
      list = std::move(next);
      watched_hold = true;
    } else if (unread) {
      return std::nullopt;  // a changed entry needs a reading: at once, without a look at the others
    }
  }
  const bool due = list->retry_after >= 0 && now >= list->retry_after;
  if (decline && (due || list->text_size > configs::MAX_LOOP_REPLY_BYTES() ||
                  (!testing && !list->networks.empty() && !table.ready()))) {
    return std::nullopt;
  }
  std::unordered_map<const TrelNetworkModel*, const Listed*> by_model;
  if (models) {
    by_model.reserve(list->networks.size());
    for (const auto& network : list->networks) by_model.emplace(network->model.get(), network.get());
  }
  std::string out = "[";
  out.reserve(list->text_size + 16);
  bool first = true;
  bool renew = false;     // a file changed, or a network is not in the kept list
  bool declined = false;  // an entry would need what a caller that must not block cannot do
  // A kept entry's head, the running states and the given rest of its text. is_running starts the
  // threads of a running network that lacks some: not on this path.
  const auto append_kept = [&](TrelNetworkModel& model, const Listed& network, std::string_view rest,
                               std::string_view close) {
    const std::optional<bool> running = decline ? model.is_running_if_started(table)
                                                : running_state(model, table, testing);
    if (!running) {
      declined = true;
      return;
    }
    out.append(network.head);
    append_states(model, *running, out);
    out.append(rest);
    out.append(close);
    first = false;
  };
  const auto append = [&](TrelNetworkModel& model, const Listed* network) {
    const std::size_t mark = out.size();
    if (!first) out.append(", ");
    bool holds = network != nullptr && (network->mark || network->handle.valid());
    if (holds && inodes) {
      const auto it = inodes->find(model.name);
      holds = it != inodes->end() && it->second == network->status.inode;
    }
    if (holds && network->mark && !watched_hold && !folder_watch::unchanged(network->mark, network->file)) {
      // Changed since the list was made: from the settings cache's reading when the watch vouches
      // for it (read once after the change, by whoever asked first), without renewing the list.
      holds = false;
      if (auto settings = network_settings_cache::vouched(model.name, {-1, folder.path(), folder.ext()}).settings) {
        const std::string& members = settings->derived_text(detail::settings_members_text);
        append_kept(model, *network, members, "}");
        return;
      }
    }
    if (holds && (network->mark || network->handle.has(network->status))) {
      append_kept(model, *network, network->tail, "");
      return;
    }
    if (decline) {
      declined = true;
      return;
    }
    // A watched entry that changed is read through the settings cache, which keeps the new reading
    // with a mark of its own: the list need not be made again for it.
    renew = renew || network == nullptr || (network->handle.valid() && !network->mark);
    if (network_description::append_list_entry(model, table, folder, out)) {
      first = false;
    } else {
      out.resize(mark);
    }
  };
  if (models) {
    for (const auto& model : *models) {
      const auto it = by_model.find(model.get());
      append(*model, it == by_model.end() ? nullptr : it->second);
    }
  } else {
    for (const auto& network : list->networks) {
      append(*network->model, network.get());
      if (declined || (decline && out.size() > configs::MAX_LOOP_REPLY_BYTES())) return std::nullopt;
    }
  }
  out.push_back(']');
  // A file that changed, a new network, an entry whose file has settled since, or a folder that
  // has settled since: a new kept list. So too after a change of a watched file, so that the next
  // lists need one look at the queue again instead of one per entry.
  if (renew || due || (list->names_mark && !watched_hold && !decline)) drop(list);
  return out;
}

// Held while a list to be kept is made (try-locked only: nothing waits for it).
std::mutex& making_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

// The list made afresh (each file through the settings cache) and kept: each handle checked to be
// of the file that the scan found under its name and that the reading belongs to.
std::string made_afresh(const NetworkFolder& folder, const FileStatus& folder_before, std::int64_t now,
                        process_table::ProcessTable& table) {
  folder_watch::Mark names_mark = folder_watch::mark_now(folder.path());  // before the scan
  const auto entries = detail::scan_network_folder(folder);
  const auto models = detail::registered_for(entries);
  auto [registered, version] = TrelNetworkRegistry::networks().versioned_values();
  const auto inodes = inodes_of(entries);
  auto list = std::make_shared<KeptList>();
  list->folder_path = folder.path();
  list->ext = folder.ext();
  list->base = configs::BASE_NETWORK_FILE();
  list->folder = folder_before;
  list->registry_version = version;
  list->networks.reserve(models.size());
  const bool folder_settled = file_state::settled(folder_before, now);
  if (!folder_settled && !names_mark) list->retry_after = now + file_state::SETTLE_SECONDS + 1;
  std::size_t handles_left = configs::NETWORK_LIST_FILE_HANDLES();
  // Kept only for the registry's version that the models belong to.
  bool keep = registered.size() == models.size() && std::equal(models.begin(), models.end(), registered.begin());
  // One list is made to be kept at a time; a list asked for meanwhile is made by path alone.
  std::unique_lock making(making_mutex(), std::try_to_lock);
  if (!making.owns_lock()) {
    keep = false;
    handles_left = 0;
  }
  bool unchanged = true;  // no network vanished while the list was made
  const bool testing = configs::TESTING();
  std::string out = "[";
  bool first = true;
  for (const auto& model : models) {
    const std::size_t mark = out.size();
    if (!first) out.append(", ");
    Listed network{model, {}, {}, {}, {}, {}, {}};
    network_settings_cache::Validated reading;
    try {
      reading = network_settings_cache::get_validated(model->name, {folder.fd(), folder.path(), folder.ext()});
    } catch (const StorageError&) {
      // Listed with its error or left out, as the model decides; checked again at each use.
    } catch (const NotFound&) {
      unchanged = false;  // deleted or renamed while the list was being made
      out.resize(mark);
      continue;
    }
    if (!reading.settings) {
      if (network_description::append_list_entry(*model, table, folder, out)) {
        first = false;
      } else {
        unchanged = false;
        out.resize(mark);
      }
      list->networks.push_back(std::make_shared<const Listed>(std::move(network)));
      continue;
    }
    // Every registered name passed is_valid_name: letters, digits, "-" and "_", none of which the
    // JSON writer escapes, so the name stands between its quotes as it is.
    network.head.reserve(model->name.size() + 11);
    network.head.append("{\"name\": \"").append(model->name).append("\"");
    network.tail = reading.settings->derived_text(detail::settings_members_text);
    network.tail.push_back('}');
    out.append(network.head);
    append_states(*model, running_state(*model, table, testing), out);
    out.append(network.tail);
    first = false;
    const auto scanned = inodes.find(model->name);
    if (reading.status && reading.mark && names_mark && scanned != inodes.end() &&
        scanned->second == reading.status->inode) {
      // Watched: the notification vouches for the reading, no handle or settle margin is needed.
      network.mark = std::move(reading.mark);
      network.status = *reading.status;
      network.file = model->name + folder.ext();
    } else if (reading.status && reading.settled && handles_left > 0 && scanned != inodes.end() &&
               scanned->second == reading.status->inode) {
      PathHandle handle(folder.fd(), model->name + folder.ext());
      // The handle must stand for the very file the reading belongs to.
      if (handle.has(*reading.status)) {
        network.handle = std::move(handle);
        network.status = *reading.status;
        --handles_left;
      } else if (!handle.valid()) {
        // The process holds its bound's worth (lists still in use): the next list may get more.
        list->retry_after = now + 1;
      }
    } else if (reading.status && !reading.settled) {
      list->retry_after = now + file_state::SETTLE_SECONDS + 1;
    }
    list->networks.push_back(std::make_shared<const Listed>(std::move(network)));
  }
  out.push_back(']');
  list->text_size = out.size();
  // The folder settled and unchanged since its status was taken: no entry was added, removed or
  // replaced since, so while it keeps that status the handles need no scan to be trusted.
  list->folder_settled = folder_settled && unchanged && folder_status(folder) == folder_before;
  if (unchanged && folder_watch::names_unchanged(names_mark)) list->names_mark = std::move(names_mark);
  if (keep) {
    std::shared_ptr<const KeptList> replaced = std::move(list);  // the old one, released after the lock
    std::lock_guard lock(kept().mutex);
    std::swap(kept().list, replaced);
  }
  return out;
}

}  // namespace

std::string network_list_text(process_table::ProcessTable& table) {
  const NetworkFolder folder;  // one walk of the folder's path for the scan and every file
  // Taken before the folder's status: a status is settled only by a margin from a clock read
  // before it.
  const std::int64_t now = file_state::realtime_seconds();
  const FileStatus status = folder_status(folder);
  if (auto list = kept_list(); list && list->folder_path == folder.path() && list->ext == folder.ext() &&
                               list->base == configs::BASE_NETWORK_FILE()) {
    if (list->folder_settled && list->folder == status &&
        list->registry_version == TrelNetworkRegistry::networks().version()) {
      return *from_kept(list, folder, table, now, Unkept::Read);
    }
    if (list->registry_version == TrelNetworkRegistry::networks().version() && list->names_mark &&
        folder_watch::names_unchanged(list->names_mark)) {
      return *from_kept(list, folder, table, now, Unkept::Read);  // only files changed, no name
    }
    // The folder changed (a rollback journal of any network comes and goes with each write): its
    // scan tells which handles are still of the files of their names.
    const auto entries = detail::scan_network_folder(folder);
    const auto models = detail::registered_for(entries);
    const auto inodes = inodes_of(entries);
    // Once the folder has settled, a new kept list lets the next lists go without a scan.
    if (file_state::settled(status, now)) drop(list);
    return *from_kept(list, folder, table, now, Unkept::Read, &models, &inodes);
  }
  return made_afresh(folder, status, now, table);
}

std::optional<std::string> ready_network_list_text(process_table::ProcessTable& table) {
  const auto list = kept_list();
  if (!list || list->networks.size() > MOST_NETWORKS_LISTED_READY || (!list->folder_settled && !list->names_mark)) {
    return std::nullopt;
  }
  const NetworkFolder folder;
  if (list->folder_path != folder.path() || list->ext != folder.ext() || list->base != configs::BASE_NETWORK_FILE() ||
      list->registry_version != TrelNetworkRegistry::networks().version()) {
    return std::nullopt;
  }
  const std::int64_t now = file_state::realtime_seconds();  // before the status, as in a full list
  const bool unchanged = list->names_mark ? folder_watch::names_unchanged(list->names_mark)
                                          : list->folder_settled && FileStatus::of_path(folder.path()) == list->folder;
  if (!unchanged) return std::nullopt;
  return from_kept(list, folder, table, now, Unkept::Decline);
}

void forget_network_list() {
  std::shared_ptr<const KeptList> dropped;  // released after the lock
  std::lock_guard lock(kept().mutex);
  dropped = std::move(kept().list);
}

}  // namespace trel::models
