/*
 * Reads whole files, and replaces or creates them so that readers never meet a half-written one. A
 * TempFile owns a descriptor and a name; its destructor closes the one and unlinks the other,
 * which cleans up after a throw. replace_file uses it in a fixed order: write, sync, close,
 * rename, release, sync the folder.
 */
#include "common/files.h"
#include "common/loop_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trel::files {

namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
// gives 0640. Any failure of stat gives `fallback`.
mode_t mode_of(const std::string& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

std::string read_whole_file(const std::string& path, WhenMissing when_missing) {
  TREL_NOT_ON_LOOP("read_whole_file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string message = "cannot read " + path + ": " + errno_text();
    if (when_missing == WhenMissing::NotFound) throw NotFound(message);
    throw Error(message);
  }
  std::ostringstream text;
  // An empty file sets the fail bit of `text`, not of `in`, so it comes back as an empty string.
  text << in.rdbuf();
  if (in.bad()) throw Error("cannot read " + path + ": " + errno_text());
  return text.str();
}

TempFile TempFile::beside(const std::string& path) {
  std::string name = path + ".tmp-XXXXXX";
  // mkstemp writes the chosen name over the X's, so `name` holds the real path afterwards.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw Error("cannot create a file beside " + path + ": " + errno_text());
  return TempFile(fd, std::move(name));
}

TempFile TempFile::at(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("cannot create " + path + ": " + errno_text());
  return TempFile(fd, path);
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot write " + path_ + ": " + errno_text());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TempFile::close_synced() {
  if (::fsync(fd_) != 0) throw Error("cannot sync " + path_ + ": " + errno_text());
  const int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same number again if this
  // throws.
  fd_ = -1;
  if (::close(fd) != 0) throw Error("cannot close " + path_ + ": " + errno_text());
}

void replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                  const std::string& temporary) {
  TempFile file = temporary.empty() ? TempFile::beside(path) : TempFile::at(temporary);
  ::fchmod(file.fd(), mode_of(path, 0644));
  for (std::string_view piece : pieces) file.write_all(piece);
  file.close_synced();
  if (::rename(file.path().c_str(), path.c_str()) != 0) {
    throw Error("cannot rename " + file.path() + " to " + path + ": " + errno_text());
  }
  // The name is gone after the rename; without this the destructor would unlink whatever stands
  // there by then.
  file.release();
  sync_folder(folder_of(path));
}

bool link_into_place(TempFile& file, const std::string& path) {
  // link, unlike rename, refuses an existing name. `file` keeps its temporary name, which its
  // destructor removes while the content lives on at `path`.
  if (::link(file.path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw Error("cannot create " + path + ": " + errno_text());
  }
  return true;
}

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + folder + ": " + errno_text());
  const int synced = ::fsync(fd);
  // Saved because close may change errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw Error("cannot sync " + folder + ": " + errno_text(error));
}

}  // namespace trel::files
