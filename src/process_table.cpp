#include "process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/errors.h"

namespace trel::process_table {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole content of the file `path` under the directory `dir_fd`, or "" when it cannot be
// opened or read (the process may have ended meanwhile).
std::string read_at(int dir_fd, const char* path, std::size_t first_chunk) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string text;
  std::size_t used = 0;
  text.resize(first_chunk);
  while (true) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      used = 0;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

ProcessTable::ProcessTable(std::string program, std::string suffix)
    : program_(std::move(program)), suffix_(std::move(suffix)) {}

bool ProcessTable::runs(std::string_view stem) {
  const auto& found = stems();
  return std::binary_search(found.begin(), found.end(), stem, std::less<>());
}

const std::vector<std::string>& ProcessTable::stems() {
  if (!read_) read();
  return stems_;
}

void ProcessTable::read() {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) throw Error(std::string("cannot read the process table: ") + std::strerror(errno));
  const int proc_fd = ::dirfd(proc.get());
  std::vector<std::string> stems;
  char path[64];
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) throw Error(std::string("cannot read the process table: ") + std::strerror(errno));
      break;
    }
    const std::size_t pid_length = std::strlen(entry->d_name);
    if (!all_digits(entry->d_name) || pid_length > 20) continue;
    std::memcpy(path, entry->d_name, pid_length);
    std::memcpy(path + pid_length, "/comm", sizeof "/comm");
    std::string comm = read_at(proc_fd, path, 32);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != program_) continue;
    std::memcpy(path + pid_length, "/cmdline", sizeof "/cmdline");
    const std::string cmdline = read_at(proc_fd, path, 512);
    // Each argument on its own: a stem never spans the NUL between two arguments.
    for (std::size_t from = 0; from < cmdline.size();) {
      std::size_t end = cmdline.find('\0', from);
      if (end == std::string::npos) end = cmdline.size();
      const std::string_view argument = std::string_view(cmdline).substr(from, end - from);
      for (std::size_t at = argument.find(suffix_); at != std::string_view::npos && !suffix_.empty();
           at = argument.find(suffix_, at + 1)) {
        if (at == 0) continue;
        const std::size_t slash = argument.rfind('/', at - 1);
        if (slash != std::string_view::npos) stems.emplace_back(argument.substr(slash + 1, at - slash - 1));
      }
      from = end + 1;
    }
  }
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  stems_ = std::move(stems);
  read_ = true;
}

}  // namespace trel::process_table
