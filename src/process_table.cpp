#include "process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "common/errors.h"
#include "common/no_destructor.h"
#include "configs.h"

namespace trel::process_table {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole content of the file `path` under the directory `dir_fd`, or "" when it cannot be
// opened or read (the process may have ended meanwhile). With `ends_with_newline` a read that ends
// in a line end is taken as the whole file (a command name file is one line), which spares the
// read that would find its end.
std::string read_at(int dir_fd, const char* path, std::size_t first_chunk, bool ends_with_newline = false) {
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
    if (ends_with_newline && text[used - 1] == '\n') break;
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

// One reading of the table, now.
ProcessTable::Stems read_now(const std::string& program, const std::string& suffix) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) throw Error(std::string("cannot read the process table: ") + std::strerror(errno));
  const int proc_fd = ::dirfd(proc.get());
  ProcessTable::Stems stems;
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
    std::string comm = read_at(proc_fd, path, 32, true);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != program) continue;
    std::memcpy(path + pid_length, "/cmdline", sizeof "/cmdline");
    const std::string cmdline = read_at(proc_fd, path, 512);
    // Each argument on its own: a stem never spans the NUL between two arguments.
    for (std::size_t from = 0; from < cmdline.size();) {
      std::size_t end = cmdline.find('\0', from);
      if (end == std::string::npos) end = cmdline.size();
      const std::string_view argument = std::string_view(cmdline).substr(from, end - from);
      for (std::size_t at = argument.find(suffix); at != std::string_view::npos && !suffix.empty();
           at = argument.find(suffix, at + 1)) {
        if (at == 0) continue;
        const std::size_t slash = argument.rfind('/', at - 1);
        if (slash != std::string_view::npos) stems.emplace_back(argument.substr(slash + 1, at - slash - 1));
      }
      from = end + 1;
    }
  }
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  return stems;
}

using Clock = std::chrono::steady_clock;

// Raised by invalidate(): a reading begun under an older value is too old for a windowed caller.
std::atomic<std::uint64_t>& generation() {
  static NoDestructor<std::atomic<std::uint64_t>> value(0);
  return *value;
}

// The readings of one program and suffix, one at a time, numbered from 1 in the order they begin.
struct Flight {
  struct Outcome {
    std::shared_ptr<const ProcessTable::Stems> stems;
    std::exception_ptr error;
  };
  // When a reading began, and the invalidation generation then.
  struct Begun {
    Clock::time_point at;
    std::uint64_t generation = 0;
  };
  std::mutex mutex;
  std::condition_variable finished_one;
  std::uint64_t started = 0;   // the number of the last reading begun
  std::uint64_t finished = 0;  // the number of the last reading ended
  bool running = false;
  Begun running_begun;  // of reading `started`, while running
  Outcome last;         // the outcome of reading `finished`
  Begun last_begun;     // of reading `finished`
};

Flight& flight_of(const std::string& program, const std::string& suffix) {
  static std::mutex mutex;
  // Never destroyed: a thread may still ask while the process exits.
  static NoDestructor<std::map<std::pair<std::string, std::string>, std::unique_ptr<Flight>>> flights;
  std::lock_guard lock(mutex);
  auto& flight = (*flights)[{program, suffix}];
  if (!flight) flight = std::make_unique<Flight>();
  return *flight;
}

// The window of WITHIN_WINDOW tables: PROCESS_TABLE_WINDOW_MS, at most 100 ms (the run monitor's
// poll), at least 0 (every caller then reads as an AT_CALL one).
Clock::duration window_length() {
  const long long ms = std::clamp<long long>(configs::PROCESS_TABLE_WINDOW_MS(), 0, 100);
  return std::chrono::milliseconds(ms);
}

// Whether a reading that began as `begun` is fresh enough for a windowed caller that called at `now`,
// when the invalidation generation was `current`.
bool fits_window(const Flight::Begun& begun, Clock::duration window, Clock::time_point now, std::uint64_t current) {
  return window > Clock::duration::zero() && begun.generation == current && now - begun.at <= window;
}

// The stems of a reading fresh enough for the caller: with `window` zero the first reading that
// begins after this call, else also one that began within `window` before it and after the last
// invalidation. The caller reads itself when no fitting reading is under way, else waits for it.
std::shared_ptr<const ProcessTable::Stems> fresh_stems(const std::string& program, const std::string& suffix,
                                                       Clock::duration window) {
  Flight& f = flight_of(program, suffix);
  const Clock::time_point now = Clock::now();
  const std::uint64_t current = generation().load();
  std::unique_lock lock(f.mutex);
  const std::uint64_t target = f.started + 1;
  while (true) {
    if (f.finished > 0 && !f.last.error && fits_window(f.last_begun, window, now, current)) return f.last.stems;
    if (f.finished >= target) break;
    if (f.running) {
      f.finished_one.wait(lock);
      continue;
    }
    const std::uint64_t mine = ++f.started;
    f.running = true;
    f.running_begun = {Clock::now(), generation().load()};
    const Flight::Begun begun = f.running_begun;
    lock.unlock();
    Flight::Outcome outcome;
    try {
      outcome.stems = std::make_shared<const ProcessTable::Stems>(read_now(program, suffix));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    lock.lock();
    f.running = false;
    f.finished = mine;
    f.last = std::move(outcome);
    f.last_begun = begun;
    f.finished_one.notify_all();
  }
  if (f.last.error) std::rethrow_exception(f.last.error);
  return f.last.stems;
}

// The stems of an ended reading that fits `window` (as fresh_stems counts it), or null when there
// is none; never reads or waits beyond the flight's lock, which a reading holds only to record it.
std::shared_ptr<const ProcessTable::Stems> ended_stems(const std::string& program, const std::string& suffix,
                                                       Clock::duration window) {
  if (window <= Clock::duration::zero()) return nullptr;
  Flight& f = flight_of(program, suffix);
  const Clock::time_point now = Clock::now();
  const std::uint64_t current = generation().load();
  std::lock_guard lock(f.mutex);
  if (f.finished > 0 && !f.last.error && fits_window(f.last_begun, window, now, current)) return f.last.stems;
  return nullptr;
}

}  // namespace

ProcessTable::ProcessTable(std::string program, std::string suffix, Freshness freshness)
    : program_(std::move(program)), suffix_(std::move(suffix)), freshness_(freshness) {}

void ProcessTable::invalidate() { generation().fetch_add(1); }

bool ProcessTable::runs(std::string_view stem) {
  const auto& found = stems();
  return std::binary_search(found.begin(), found.end(), stem, std::less<>());
}

const std::vector<std::string>& ProcessTable::stems() {
  if (!stems_) {
    stems_ = fresh_stems(program_, suffix_,
                         freshness_ == Freshness::WITHIN_WINDOW ? window_length() : Clock::duration::zero());
  }
  return *stems_;
}

bool ProcessTable::ready() {
  if (!stems_ && freshness_ == Freshness::WITHIN_WINDOW) stems_ = ended_stems(program_, suffix_, window_length());
  return stems_ != nullptr;
}

}  // namespace trel::process_table
