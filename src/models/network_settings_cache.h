// The network-wide settings rows of each stored network (setting class SYSTEM_CLASS, owner
// SYSTEM_ID: "run_mode", "static_server_id", ...), kept between requests and validated exactly
// against the network's database file at every use, so that describing many networks does not
// open a database connection per network per request.
//
// A kept reading is used only while the file is in the same state (file_state::journal_file_state:
// the same status and the same change counter of SQLite's header, which catches a change within
// one timestamp tick at equal size). Once that state's status is settled (file_state::settled),
// the file's status alone (one stat) validates it and the header is not read again. A file in
// write-ahead-log mode, whose commits need not touch the main file, is never kept; nor is one whose
// header cannot be read. A file that changed, or any doubt, means a fresh reading in a unit of work
// of its own.
//
// Where the folder's change notification can vouch for a file (models/folder_watch.h), a reading
// is kept with the watch's mark taken before its state, and used while no change of the file was
// queued since, without a look at the file: no status, no header, no settle margin, and a change
// within one timestamp tick is seen as any other. Where it cannot, the status rules above apply.
//
// Thread-safety: every function may be called from any thread. The table of readings is kept in
// shards by path, each with its own mutex, held only for one lookup or store, never while a
// database is read. A returned reading is immutable and stays valid after the table dropped it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_state.h"
#include "models/folder_watch.h"
#include "outside/models/settings.h"

namespace trel::models::network_settings_cache {

// The network-wide settings rows of one database file, in ascending rowid order.
class NetworkSettings {
 public:
  explicit NetworkSettings(std::vector<SettingsModel> rows) : rows_(std::move(rows)) {}
  // The first row of `key` (lowest rowid), as SettingsModel::find(key) answers it, or nullopt.
  std::optional<SettingsModel> find(std::string_view key) const;
  // The same row in place, or null; valid while this object lives.
  const SettingsModel* first(std::string_view key) const;

  // A text derived from these rows by `write`, written at the first call and kept with the
  // reading, so that every later user of the same reading gets it without writing it again. One
  // text per reading: every caller passes the same kind of `write` (the network description's
  // part that comes from the rows). When `write` throws, nothing is kept and the error passes.
  // Thread-safe; the text lives as long as this object.
  const std::string& derived_text(const std::function<std::string(const NetworkSettings&)>& write) const;

 private:
  std::vector<SettingsModel> rows_;
  mutable std::once_flag derived_once_;
  mutable std::string derived_;  // written once, under derived_once_
};

// The rows of network `name` (its file db::network_path(name)) as stored now: the kept reading
// when the file is unchanged, else a fresh one (kept when the file did not change while it was
// read). Leaves the calling thread's binding as it was. Throws what binding the network throws
// (NotFound for a missing file, DatabaseError when SQLite cannot read it).
std::shared_ptr<const NetworkSettings> get(const std::string& name);
// The same, with the file's status read relative to `folder_fd`, the network directory open (see
// NetworkFolder of the network model): no walk of the directory's path per network.
std::shared_ptr<const NetworkSettings> get(const std::string& name, int folder_fd);
// The network directory of one request, open (`fd`), with the directory's path and the extension of
// the database files as read for that request, so that looking at many networks reads neither
// setting again. `path` is what TREL_NETWORK_DIR gives, `ext` what TREL_NETWORK_EXT gives.
struct Folder {
  int fd;
  std::string_view path;
  std::string_view ext;
};
// The same as get(name, folder.fd), the file's path made of `folder`'s parts.
std::shared_ptr<const NetworkSettings> get(const std::string& name, const Folder& folder);

// A reading with the status of the file it belongs to (none when the reading is not kept: a
// write-ahead-log file, or one that changed while it was read). `settled`: the status was taken
// long enough after the file's last change (see above) that the status alone tells whether the
// file changed since; a reading taken within that time must not be trusted on its status alone.
struct Validated {
  std::shared_ptr<const NetworkSettings> settings;
  std::optional<file_state::FileStatus> status;
  bool settled = false;
  // The folder's change notification for the reading (taken before its state), when it can vouch
  // for the file: while folder_watch::unchanged(mark, file) holds, the reading holds, whatever the
  // status says; once it does not, the reading must not be trusted on its status either.
  folder_watch::Mark mark;
};
// The same as get(name, folder), with the status the reading belongs to.
Validated get_validated(const std::string& name, const Folder& folder);

// The kept reading of network `name` of `folder` with its status and mark when the folder's change
// notification vouches for it, else an empty Validated (no settings). Reads nothing and never waits
// (for a caller that must not block).
Validated vouched(const std::string& name, const Folder& folder);

// Drops every kept reading.
void clear();

// Drops the kept reading of network `name` (deleted or renamed away).
void forget(const std::string& name);

// The number of kept readings (for tests).
std::size_t size();

}  // namespace trel::models::network_settings_cache
