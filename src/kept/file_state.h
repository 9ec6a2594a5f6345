// The state of a file as the kept forms of the service look at it: the file's status (device,
// inode, size, modification and status-change times in nanoseconds), which tells whether a name
// still has the file it had, and the state of a database file in rollback-journal mode (its status
// with SQLite's change counter), which tells whether the file's commits all touch the file itself.
// Whether a file changed is the folder watch's to tell (kept/folder_watch.h), never a status's.
//
// Thread-safety: every function may be called from any thread; a FileStatus is a plain value.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace trel::file_state {

struct FileStatus {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStatus&) const = default;
  // True when both name the same file (device and inode), whatever its content.
  bool same_file(const FileStatus& other) const { return device == other.device && inode == other.inode; }
  static FileStatus of(const struct stat& st);
  // The status of whatever `path` names now (links followed), or nullopt when it cannot be had
  // (errno says why).
  static std::optional<FileStatus> of_path(const std::string& path);
  // The same for a regular file only: nullopt for anything else.
  static std::optional<FileStatus> of_regular_file(const std::string& path);
};

// The state of a database file in rollback-journal mode, whose every commit changes the main file:
// its status and the change counter that SQLite raises in its header (offset 24) at each commit,
// which tells apart two states within one timestamp tick at equal size.
struct DatabaseFileState {
  FileStatus status;
  std::uint32_t change_counter = 0;
  bool operator==(const DatabaseFileState&) const = default;
};

// The state of the database file `at` relative to the open folder `folder_fd` (AT_FDCWD: `at` is
// `path`), `path` being the same file as a whole, when the file's state can be told exactly: a
// regular file in rollback-journal mode whose header, read through SQLite's own file layer, still
// belongs to the status (the status is taken again after the header). Nullopt otherwise (missing,
// unreadable, too short, write-ahead log, changed meanwhile). SQLite's file layer, not a
// descriptor of this module, reads the header: closing one would release every lock that the
// connections of this process hold on the file (POSIX record locks belong to the process and the
// file).
std::optional<DatabaseFileState> journal_file_state(int folder_fd, const std::string& at, const std::string& path);

}  // namespace trel::file_state
