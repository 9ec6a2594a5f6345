#include "kept/file_state.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace trel::file_state {
namespace {

constexpr int HEADER_READ_SIZE = 28;       // through the change counter
constexpr int WRITE_VERSION_OFFSET = 18;   // 1: rollback journal, 2: write-ahead log
constexpr int CHANGE_COUNTER_OFFSET = 24;  // 4 bytes, big-endian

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
