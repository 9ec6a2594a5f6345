// The network-wide settings rows of each stored network (setting class SYSTEM_CLASS, owner
// SYSTEM_ID: "run_mode", "static_server_id", ...) as one kind of value of the store of kept
// per-file state (kept/kept_files.h), so that describing many networks does not open a
// database connection per network per request. The store's rule is this reading's rule: kept and
// given out only while the folder watch vouches for the file; read afresh otherwise.
//
// Thread-safety: every function may be called from any thread. A returned reading is immutable
// and stays valid after the store dropped it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The bytes that the rows hold (for the store's bound).
  std::size_t bytes() const;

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

// The network directory of one request, with its path and the extension of the database files as
// read for that request, so that looking at many networks reads neither setting again. `path` is
// what TREL_NETWORK_DIR gives, `ext` what TREL_NETWORK_EXT gives.
struct Folder {
  std::string_view path;
  std::string_view ext;
};

// The rows of network `name` (its file db::network_path(name), or the file of `name` in `folder`)
// as stored now: the kept reading while the watch vouches for the file, else the one read for the
// file's state now (shared with concurrent readers of the same state). Leaves the calling thread's
// binding as it was. Throws what binding the network throws (NotFound for a missing file,
// DatabaseError when SQLite cannot read it).
std::shared_ptr<const NetworkSettings> get(const std::string& name);
std::shared_ptr<const NetworkSettings> get(const std::string& name, const Folder& folder);

// The kept reading of network `name` of `folder` while the watch vouches for it, else null. Reads
// nothing and never waits (for a caller that must not block).
std::shared_ptr<const NetworkSettings> vouched(const std::string& name, const Folder& folder);

}  // namespace trel::models::network_settings_cache
