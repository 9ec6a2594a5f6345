#include "models/network_settings_cache.h"

#include <string_view>

#include "kept/kept_files.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel::models::network_settings_cache {
namespace {

// The key of the reading among the values kept of a network file.
constexpr std::string_view KEY = "network settings";

// The reading of the network file at `path` (as db::network_path gives it) through the store.
std::shared_ptr<const NetworkSettings> get_at(const std::string& path, bool for_reader) {
  return kept_files::get_as<NetworkSettings>(
      path, KEY,
      [&path] {
        auto session = db::ScopedSession::for_network_file(path);
        auto settings = std::make_shared<const NetworkSettings>(
            SettingsModel::rows({{"setting_class", std::string(SYSTEM_CLASS)}, {"setting_id", SYSTEM_ID}}));
        const std::size_t bytes = settings->bytes();
        return kept_files::Built{std::move(settings), bytes};
      },
      // After a change, the writer reads the rows again for the next list, which an event loop
      // answers only from a kept reading.
      [path] { (void)get_at(path, false); }, for_reader);
}

}  // namespace

std::optional<SettingsModel> NetworkSettings::find(std::string_view key) const {
  if (const SettingsModel* row = first(key)) return *row;
  return std::nullopt;
}

const SettingsModel* NetworkSettings::first(std::string_view key) const {
  for (const auto& row : rows_) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::size_t NetworkSettings::bytes() const {
  std::size_t n = sizeof(*this);
  for (const auto& row : rows_) {
    n += sizeof(row) + row.setting_class.size() + row.key.size() + (row.value ? row.value->size() : 0);
  }
  return n;
}

const std::string& NetworkSettings::derived_text(
    const std::function<std::string(const NetworkSettings&)>& write) const {
  std::call_once(derived_once_, [&] { derived_ = write(*this); });
  return derived_;
}

std::shared_ptr<const NetworkSettings> get(const std::string& name) { return get_at(db::network_path(name), true); }

std::shared_ptr<const NetworkSettings> get(const std::string& name, const Folder& folder) {
  // db::network_path's refusal of a name that is no file name.
  if (!db::is_file_name(name)) return get(name);
  return get_at(db::network_path_in(folder.path, name, folder.ext), true);
}

std::shared_ptr<const NetworkSettings> vouched(const std::string& name, const Folder& folder) {
  if (!db::is_file_name(name)) return nullptr;
  return kept_files::find_as<NetworkSettings>(db::network_path_in(folder.path, name, folder.ext), KEY);
}

}  // namespace trel::models::network_settings_cache
