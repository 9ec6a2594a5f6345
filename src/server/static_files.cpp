#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/loop_mark.h"

namespace trel::web {
namespace fs = std::filesystem;

namespace {

// Names remembered at most; past it the memory starts afresh.
constexpr std::size_t kMaxNames = 1024;
// Segments of a name at most: a deeper name is not found, before anything is built of it.
constexpr std::size_t kMaxNameSegments = 64;

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

// False when `st` is not of a regular file.
bool StaticFolder::identify(const struct stat& st, Identity& identity) {
  identity.device = static_cast<unsigned long long>(st.st_dev);
  identity.inode = static_cast<unsigned long long>(st.st_ino);
  identity.size = static_cast<unsigned long long>(st.st_size);
  identity.modified_ns = nanoseconds(st.st_mtim);
  identity.changed_ns = nanoseconds(st.st_ctim);
  return S_ISREG(st.st_mode);
}

namespace {

// `name` without "." and empty segments ("a//./b" -> "a/b"); nullopt for a name that is empty,
// absolute, holds a NUL byte or a ".." segment, has more than kMaxNameSegments segments, or names
// the folder itself.
std::optional<std::string> plain_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) >= kMaxNameSegments) return std::nullopt;
  std::string out;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = std::min(name.find('/', start), name.size());
    std::string_view segment = name.substr(start, slash - start);
    start = slash + 1;
    if (segment == "..") return std::nullopt;
    if (segment.empty() || segment == ".") continue;
    if (!out.empty()) out += '/';
    out.append(segment);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string content_type_of(const fs::path& file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

StaticFolder::StaticFolder(const fs::path& directory) {
  std::error_code ec;
  fs::path folder = fs::canonical(directory, ec);
  if (!ec) folder_ = std::move(folder);
}

std::shared_ptr<const StaticFolder::File> StaticFolder::kept(const std::string& plain, const Identity& seen) const {
  std::shared_lock lock(mutex_);
  if (auto found = files_.find(plain); found != files_.end() && found->second->identity == seen) return found->second;
  return nullptr;
}

void StaticFolder::put(const std::shared_ptr<const File>& file, Response& response, int status) {
  response.status = status;
  // Every reply of the file is written from the one copy in memory (the file's own reference).
  response.set_shared_content(std::shared_ptr<const std::string>(file, &file->content), file->type);
}

StaticFolder::Kept StaticFolder::send_kept(std::string_view name, Response& response, int status) const {
  if (folder_.empty()) return Kept::ABSENT;
  auto plain = plain_name(name);
  if (!plain) return Kept::ABSENT;
  // One stat tells whether the file is there and whether it is the one in memory.
  const std::string path = folder_.native() + '/' + *plain;  // no path object per segment
  struct stat st {};
  Identity seen;
  if (::stat(path.c_str(), &st) != 0 || !identify(st, seen)) return Kept::ABSENT;
  auto file = kept(*plain, seen);
  if (!file) return Kept::NOT_KEPT;
  put(file, response, status);
  return Kept::SENT;
}

bool StaticFolder::send(std::string_view name, Response& response, int status) const {
  if (folder_.empty()) return false;
  auto plain = plain_name(name);
  if (!plain) return false;
  const std::string path = folder_.native() + '/' + *plain;  // no path object per segment
  struct stat st {};
  Identity seen;
  if (::stat(path.c_str(), &st) != 0 || !identify(st, seen)) return false;
  auto file = kept(*plain, seen);
  if (!file) file = read(*plain, seen);
  if (!file) return false;
  put(file, response, status);
  return true;
}

// Resolves `name` (every symbolic link), checks that it lies inside the folder, and reads it.
std::shared_ptr<const StaticFolder::File> StaticFolder::read(const std::string& name, const Identity& seen) const {
  TREL_NOT_ON_LOOP("StaticFolder::read");
  std::error_code ec;
  fs::path resolved = fs::canonical(folder_ / name, ec);
  if (ec) return nullptr;
  auto [f, p] = std::mismatch(folder_.begin(), folder_.end(), resolved.begin(), resolved.end());
  if (f != folder_.end() || p == resolved.end()) return nullptr;
  const std::string key = std::to_string(seen.device) + ":" + std::to_string(seen.inode);
  {
    // Another name of the same file, unchanged: its content is shared.
    std::shared_lock lock(mutex_);
    if (auto found = by_inode_.find(key); found != by_inode_.end() && found->second->identity == seen) {
      auto file = found->second;
      lock.unlock();
      std::unique_lock write(mutex_);
      if (files_.size() >= kMaxNames) files_.clear();
      files_[name] = file;
      return file;
    }
  }
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<File>();
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && identify(st, file->identity);
  if (ok) {
    file->content.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      file->content.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return nullptr;
  file->type = content_type_of(resolved);
  std::shared_ptr<const File> shared = std::move(file);
  std::unique_lock lock(mutex_);
  if (files_.size() >= kMaxNames) files_.clear();
  if (by_inode_.size() >= kMaxNames) by_inode_.clear();
  files_[name] = shared;
  by_inode_[key] = shared;
  return shared;
}

}  // namespace trel::web
