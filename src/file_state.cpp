#include "file_state.h"

#include <sys/stat.h>
#include <time.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace trel::file_state {
namespace {

constexpr int HEADER_READ_SIZE = 28;       // through the change counter
constexpr int WRITE_VERSION_OFFSET = 18;   // 1: rollback journal, 2: write-ahead log
constexpr int CHANGE_COUNTER_OFFSET = 24;  // 4 bytes, big-endian
constexpr std::int64_t NS_PER_S = 1000000000;

// The first `size` bytes of the database file at `path`, read through SQLite's own file layer (see
// journal_file_state). False when the file cannot be opened or is shorter.
bool read_header(const std::string& path, unsigned char* header, int size) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  // Zeroed: a failed open leaves no methods, and then nothing is to be closed.
  const std::size_t words = (static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                            sizeof(std::max_align_t);
  std::vector<std::max_align_t> memory(words);
  auto* file = reinterpret_cast<sqlite3_file*>(memory.data());
  int flags = 0;
  bool read = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) == SQLITE_OK &&
              file->pMethods->xRead(file, header, size, 0) == SQLITE_OK;
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  return read;
}

// One tick of the clock that file times are taken from (at least a millisecond).
std::int64_t file_clock_tick_ns() {
  static const std::int64_t tick = [] {
    struct ::timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::int64_t{10000000};
    return std::max<std::int64_t>(1000000, static_cast<std::int64_t>(res.tv_sec) * NS_PER_S + res.tv_nsec);
  }();
  return tick;
}

}  // namespace

FileStatus FileStatus::of(const struct stat& st) {
  return FileStatus{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<FileStatus> FileStatus::of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return of(st);
}

std::optional<FileStatus> FileStatus::of_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return of(st);
}

std::int64_t realtime_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::optional<FileStatus> status_settled_within_ticks(const std::string& path, bool& settled) {
  struct ::timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto status = FileStatus::of_regular_file(path);
  if (!status) return std::nullopt;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
  const std::int64_t ctime_ns = status->ctime_s * NS_PER_S + status->ctime_ns;
  // A file system that keeps whole seconds only shows it in its times, and gets two seconds.
  const std::int64_t margin = status->ctime_ns == 0 ? 2 * NS_PER_S : 2 * file_clock_tick_ns();
  settled = ctime_ns + margin < now_ns;
  return status;
}

std::optional<DatabaseFileState> journal_file_state(int folder_fd, const std::string& at, const std::string& path) {
  struct stat st {};
  if (::fstatat(folder_fd, at.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char header[HEADER_READ_SIZE];
  if (!read_header(path, header, sizeof header)) return std::nullopt;
  // The header belongs to that status only when the file still has it.
  struct stat again {};
  if (::fstatat(folder_fd, at.c_str(), &again, 0) != 0 || !(FileStatus::of(again) == FileStatus::of(st))) {
    return std::nullopt;
  }
  if (header[WRITE_VERSION_OFFSET] != 1 || header[WRITE_VERSION_OFFSET + 1] != 1) return std::nullopt;
  DatabaseFileState state;
  state.status = FileStatus::of(st);
  const unsigned char* c = header + CHANGE_COUNTER_OFFSET;
  state.change_counter = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
  return state;
}

}  // namespace trel::file_state
