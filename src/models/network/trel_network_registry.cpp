#include "models/network/trel_network_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "models/network/internal/network_folder.h"
#include "models/network/internal/trel_network_internals.h"
#include "models/network/trel_networks.h"
#include "platform/configs.h"

namespace fs = std::filesystem;

namespace trel::models {

using namespace detail;

std::string TrelNetworkRegistry::path_for(std::string_view name) { return network_file_path(name); }

// The registry is made on first use and never destroyed (see the header).

NamedRegistry<std::shared_ptr<TrelNetworkModel>>& TrelNetworkRegistry::networks() {
  static NoDestructor<NamedRegistry<std::shared_ptr<TrelNetworkModel>>> registry;
  return *registry;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkRegistry::make(const std::string& name) {
  if (!TrelNetworkModel::is_valid_name(name)) throw BadRequest(std::string(TrelNetworkModel::INVALID_NAME_MESSAGE));
  auto model = std::make_shared<TrelNetworkModel>(name, TrelNetworkModel::Token());
  networks().put(name, model);
  TREL_LOG_DEBUG(logger(), "Added [{}]", name);
  return model;
}

std::vector<std::shared_ptr<TrelNetworkModel>> TrelNetworkRegistry::all() {
  const NetworkFolder folder;
  return all(folder);
}

namespace {

// Whether two lists of distinct names hold the same names, in any order.
bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string_view> x(a.begin(), a.end());
  std::vector<std::string_view> y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

std::vector<std::shared_ptr<TrelNetworkModel>> TrelNetworkRegistry::all(const NetworkFolder& folder) {
  return registered_for(scan_network_folder(folder));
}

namespace detail {

std::vector<FolderEntry> scan_network_folder(const NetworkFolder& folder) {
  const std::string& ext = folder.ext();
  const std::string base = configs::BASE_NETWORK_FILE();
  std::vector<FolderEntry> found;  // the valid network names of the folder, in the scan's order
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const std::string why = errno_text();
    if (fd >= 0) ::close(fd);
    throw Error("cannot list " + folder.path() + ": " + why);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) throw Error("cannot list " + folder.path() + ": " + errno_text());
      break;
    }
    const std::string_view entry(item->d_name);
    if (entry.size() < ext.size() || entry.substr(entry.size() - ext.size()) != ext) continue;
    const size_t dot = entry.rfind('.');
    std::string name(entry.substr(0, dot == std::string_view::npos ? entry.size() : dot));
    if (name == base) continue;
    // A stem that is no valid network name never becomes a network: it would reach paths,
    // program files and commands.
    if (!TrelNetworkModel::is_valid_name(name)) continue;
    found.push_back({std::move(name), item->d_ino});
  }
  return found;
}

std::vector<std::shared_ptr<TrelNetworkModel>> registered_for(const std::vector<FolderEntry>& entries) {
  auto& networks = TrelNetworkRegistry::networks();
  const std::vector<std::string> registered_names = networks.names();
  std::vector<std::string> found;
  found.reserve(entries.size());
  for (const auto& entry : entries) found.push_back(entry.name);
  // The usual case, the folder holding exactly the registered names, costs two sorts of views and
  // no change; otherwise sets of names, so that the scan costs one lookup per network.
  if (!same_names(found, registered_names)) {
    const std::unordered_set<std::string> registered(registered_names.begin(), registered_names.end());
    const std::unordered_set<std::string> existing(found.begin(), found.end());
    for (const auto& name : found) {
      if (!registered.count(name) && !networks.contains(name)) TrelNetworkRegistry::make(name);
    }
    for (const auto& name : networks.names()) {
      if (!existing.count(name)) networks.erase(name);
    }
  }
  std::vector<std::shared_ptr<TrelNetworkModel>> models;
  for (auto& model : networks.values()) {
    if (model) models.push_back(std::move(model));
  }
  return models;
}

}  // namespace detail

namespace {

// Whether `entry` is a temporary database copy beside a network file (NAME + ext + ".tmp-" and six
// letters or digits, as TempFile makes them) or one of SQLite's journals of such a copy.
bool is_leftover_copy(std::string_view entry, std::string_view ext) {
  constexpr std::string_view TMP_MARK = ".tmp-";
  constexpr std::size_t UNIQUE_LENGTH = 6;
  for (std::string_view journal : {"-journal", "-wal", "-shm"}) {
    if (entry.size() > journal.size() && entry.substr(entry.size() - journal.size()) == journal) {
      entry.remove_suffix(journal.size());
      break;
    }
  }
  if (entry.size() < TMP_MARK.size() + UNIQUE_LENGTH) return false;
  const std::string_view unique = entry.substr(entry.size() - UNIQUE_LENGTH);
  for (char c : unique) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  entry.remove_suffix(UNIQUE_LENGTH);
  if (entry.substr(entry.size() - TMP_MARK.size()) != TMP_MARK) return false;
  entry.remove_suffix(TMP_MARK.size());
  if (entry.size() <= ext.size() || entry.substr(entry.size() - ext.size()) != ext) return false;
  entry.remove_suffix(ext.size());
  return TrelNetworkModel::is_valid_name(entry);
}

}  // namespace

std::size_t TrelNetworkRegistry::remove_leftover_copies() {
  const std::string dir = configs::TREL_NETWORK_DIR();
  const std::string ext = configs::TREL_NETWORK_EXT();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    TREL_LOG_WARN(logger(), "cannot list {} for leftover copies: {}", dir, ec.message());
    return 0;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_leftover_copy(entry, ext)) continue;
    const std::string path = dir + "/" + entry;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      TREL_LOG_INFO(logger(), "removed the leftover copy {}", path);
    } else if (errno != ENOENT) {
      TREL_LOG_WARN(logger(), "cannot remove the leftover copy {}: {}", path, errno_text());
    }
  }
  return removed;
}

namespace {

// Whether `name` may name a stored network: it passes the name rule and is not the template's.
bool network_name(const std::string& name) {
  return TrelNetworkModel::is_valid_name(name) && !TrelNetworkModel::is_reserved_name(name);
}

}  // namespace

std::shared_ptr<TrelNetworkModel> TrelNetworkRegistry::registered(const std::string& name) {
  return network_name(name) ? networks().get(name) : nullptr;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkRegistry::find(std::string_view name) {
  const std::string wanted(name);
  if (!network_name(wanted)) return nullptr;
  const std::string path = path_for(wanted);
  if (!exists_at(path)) {
    // No file of that name; a directory that cannot be reached at all is an error, as for a scan.
    const std::string dir = configs::TREL_NETWORK_DIR();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw Error("cannot list " + dir + ": " + errno_text());
    if (!S_ISDIR(st.st_mode)) throw Error("cannot list " + dir + ": not a directory");
    networks().erase(wanted);
    return nullptr;
  }
  if (auto model = networks().get(wanted)) return model;
  auto model = std::make_shared<TrelNetworkModel>(wanted, TrelNetworkModel::Token());
  if (networks().put_if_absent(wanted, model)) {
    TREL_LOG_DEBUG(logger(), "Added [{}]", wanted);
    return model;
  }
  return networks().get(wanted);
}

}  // namespace trel::models
