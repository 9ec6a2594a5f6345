// The state of a file as the kept forms of the service validate it: the file's status (device,
// inode, size, modification and status-change times in nanoseconds), when that status alone tells
// whether the file changed since (the settled rule), and the state of a database file in
// rollback-journal mode (its status with SQLite's change counter).
//
// The settled rule. A file's times come from a coarse clock, so a second change within the tick
// of the first may leave the status as the first left it. A status whose status-change time lies
// far enough before a clock reading taken before the status is settled: the kernel sets the
// status-change time to the current time on every change, and no call sets it otherwise, so every
// later change gives a later one and shows in the status. Two margins are used:
//   - settled(): SETTLE_SECONDS whole seconds, enough for file systems whose timestamps are as
//     coarse as two seconds; the kept settings, network list and kept replies use it.
//   - status_settled_within_ticks(): two ticks of the file-time clock (the real-time coarse clock), or
//     two seconds for a file whose times show whole seconds only; the kept database connections,
//     which are refreshed rather than dropped when a status cannot be trusted, use it.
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

// The margin of settled(), in whole seconds.
inline constexpr std::int64_t SETTLE_SECONDS = 3;

// The real-time clock, whole seconds (what settled() measures against).
std::int64_t realtime_seconds();

// True when `status`, taken after the clock read `now_seconds` (realtime_seconds()), is settled by
// SETTLE_SECONDS.
inline bool settled(const FileStatus& status, std::int64_t now_seconds) {
  return status.ctime_s + SETTLE_SECONDS < now_seconds;
}

// The status of the regular file at `path` now, and whether it is settled by two ticks of the
// file-time clock, read before the status (`settled`); nullopt when there is no such file.
std::optional<FileStatus> status_settled_within_ticks(const std::string& path, bool& settled);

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
