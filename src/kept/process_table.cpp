#include "kept/process_table.h"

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
#include <optional>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/loop_mark.h"
#include "common/no_destructor.h"
#include "platform/configs.h"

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

using Clock = ProcessTable::Clock;

// The clock of the windows (ProcessTable::use_clock).
std::atomic<Clock::time_point (*)()>& clock_function() {
  static NoDestructor<std::atomic<Clock::time_point (*)()>> now(nullptr);
  return *now;
}

Clock::time_point now() {
  auto* given = clock_function().load(std::memory_order_relaxed);
  return given != nullptr ? given() : Clock::now();
}

// Raised by invalidate(): a reading begun under an older value is too old for a windowed caller.
std::atomic<std::uint64_t>& generation() {
  static NoDestructor<std::atomic<std::uint64_t>> value(0);
  return *value;
}

std::atomic<std::uint64_t>& readings_count() {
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
  std::string program, suffix;
  std::mutex mutex;
  std::condition_variable finished_one;
  std::uint64_t started = 0;   // the number of the last reading begun
  std::uint64_t finished = 0;  // the number of the last reading ended
  bool running = false;
  Begun running_begun;  // of reading `started`, while running
  Outcome last;         // the outcome of reading `finished`
  Begun last_begun;     // of reading `finished`
  // The background reader: started once, asleep on `wake` while no windowed caller asked within
  // PROCESS_TABLE_KEEP_FRESH_MS (`idle`), else between its readings.
  Clock::time_point last_asked;  // by a windowed caller
  // The asks come in polls: a poll begins with an ask more than a window after the one before
  // (the asks of one request, and the requests of one page, are one poll); asks without a pause
  // make one poll that goes on.
  Clock::time_point poll_start;  // of the latest poll
  Clock::duration poll_gap{};    // between the starts of the last two polls; zero: not known
  Clock::time_point ahead_for;   // the poll after which a reading ahead of the next was made
  bool reader_started = false;
  bool idle = false;
  std::condition_variable wake;
};

// Every flight, in the order made; never destroyed: a thread may still ask while the process exits.
struct Flights {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Flight>> by_key;
};

Flights& flights() {
  static NoDestructor<Flights> all;
  return *all;
}

Flight& flight_of(const std::string& program, const std::string& suffix) {
  // Flights are never removed, so each thread keeps the last one it found: a request then takes
  // no process-wide lock to find its flight.
  thread_local struct {
    std::string program, suffix;
    Flight* flight = nullptr;
  } last;
  if (last.flight && last.program == program && last.suffix == suffix) return *last.flight;
  Flights& all = flights();
  std::lock_guard lock(all.mutex);
  auto& flight = all.by_key[{program, suffix}];
  if (!flight) {
    flight = std::make_unique<Flight>();
    flight->program = program;
    flight->suffix = suffix;
  }
  last.program = program;
  last.suffix = suffix;
  last.flight = flight.get();
  return *flight;
}

// The window of WITHIN_WINDOW tables: PROCESS_TABLE_WINDOW_MS, at most 100 ms (the run monitor's
// poll), at least 0 (every caller then reads as an AT_CALL one).
Clock::duration window_length() {
  const long long ms = std::clamp<long long>(configs::PROCESS_TABLE_WINDOW_MS(), 0, 100);
  return std::chrono::milliseconds(ms);
}

// How long the background reader goes on after the last windowed caller; zero: not at all.
Clock::duration keep_fresh_length() {
  return std::chrono::milliseconds(std::max<long long>(configs::PROCESS_TABLE_KEEP_FRESH_MS(), 0));
}

// Whether a reading that began as `begun` is fresh enough for a windowed caller that called at `at`,
// when the invalidation generation was `current`.
bool fits_window(const Flight::Begun& begun, Clock::duration window, Clock::time_point at, std::uint64_t current) {
  return window > Clock::duration::zero() && begun.generation == current && at - begun.at <= window;
}

// One reading in flight `f`, recorded there; `lock` holds f.mutex and no reading runs. The lock is
// released while the table is read.
void read_in_flight(Flight& f, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t mine = ++f.started;
  f.running = true;
  // Stamped before the reading begins: what ran before this point may be missing from it.
  f.running_begun = {now(), generation().load()};
  const Flight::Begun begun = f.running_begun;
  readings_count().fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  Flight::Outcome outcome;
  try {
    outcome.stems = std::make_shared<const ProcessTable::Stems>(read_now(f.program, f.suffix));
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

// When the background reader of `f` begins its next reading, or nullopt when none is due until a
// caller asks again; f.mutex is held and no reading runs. A reading is due at once after an
// invalidation (a change of this service's, which the next ask should find read); while asks come
// without a pause (the latest within the window, and the poll they belong to lasting half a
// window or more), two thirds of the window after the latest reading began (one that failed too: /proc
// that cannot be read is not read in a busy loop); and for polls spaced apart, once per poll,
// half a window before the next poll is expected, the gap between the last two polls after the
// latest. So a client that polls every few seconds costs about one reading per poll.
struct Due {
  Clock::time_point at;
  bool ahead = false;  // of the next poll
};
std::optional<Due> next_reading(Flight& f, Clock::time_point at, Clock::duration window, Clock::duration keep) {
  if (f.finished == 0 || f.last_begun.generation != generation().load()) return Due{at};
  const Clock::time_point began = f.last_begun.at;
  if (at - f.last_asked <= window && f.last_asked - f.poll_start >= window / 2) return Due{began + window * 2 / 3};
  if (f.poll_gap <= Clock::duration::zero() || f.poll_gap > keep || f.ahead_for == f.poll_start) return std::nullopt;
  const Clock::time_point due = f.poll_start + f.poll_gap - window / 2;
  if (began >= due || due <= f.last_asked) {  // read after it was due already, or due within the poll
    f.ahead_for = f.poll_start;
    return std::nullopt;
  }
  return Due{due, true};
}

// The background reader of `f` (see the header): reads while windowed callers ask, sleeps when
// none did for the keep-fresh time.
void keep_fresh(Flight& f) {
  std::unique_lock lock(f.mutex);
  while (true) {
    const Clock::duration keep = keep_fresh_length();
    const Clock::duration window = window_length();
    const Clock::time_point at = now();
    if (keep <= Clock::duration::zero() || window <= Clock::duration::zero() || at - f.last_asked > keep) {
      f.idle = true;
      f.wake.wait(lock);
      f.idle = false;
      continue;
    }
    if (f.running) {  // a caller's reading: the next one is due after it
      f.finished_one.wait(lock);
      continue;
    }
    const std::optional<Due> due = next_reading(f, at, window, keep);
    if (!due || at < due->at) {
      // Woken early by a new poll or an invalidation; a clock given by a test may stand still, so
      // the wait is bounded by the real time of the rest of the period (of the keep-fresh time
      // when nothing is due).
      f.wake.wait_for(lock, due ? due->at - at : keep - (at - f.last_asked));
      continue;
    }
    const Clock::time_point poll = f.poll_start;
    read_in_flight(f, lock);
    if (due->ahead) f.ahead_for = poll;
  }
}

// Called with f.mutex held by a windowed caller at `at`: the background reader learns that
// readings are asked for and is woken when asleep. Whether a thread may be started here is the
// caller's to say (`may_start`); the reader is started after the lock is released, by start_reader.
bool note_asked(Flight& f, Clock::time_point at, Clock::duration window, bool may_start) {
  if (at - f.last_asked > window) {  // a new poll: the reader plans its next reading anew
    f.poll_gap = f.poll_start == Clock::time_point{} ? Clock::duration::zero() : at - f.poll_start;
    f.poll_start = at;
    f.wake.notify_one();
  } else if (f.idle) {
    f.wake.notify_one();
  }
  if (f.last_asked < at) f.last_asked = at;
  if (f.reader_started || !may_start || keep_fresh_length() <= Clock::duration::zero()) return false;
  f.reader_started = true;
  return true;
}

void start_reader(Flight& f) {
  try {
    std::thread([&f] { keep_fresh(f); }).detach();
  } catch (const std::system_error&) {
    // No thread now: requests read themselves, and the next windowed caller tries again.
    std::lock_guard lock(f.mutex);
    f.reader_started = false;
  }
}

// The stems of a reading fresh enough for the caller: with `window` zero the first reading that
// begins after this call, else also one that began within `window` before it and after the last
// invalidation. The caller reads itself when no fitting reading is under way, else waits for it.
std::shared_ptr<const ProcessTable::Stems> fresh_stems(const std::string& program, const std::string& suffix,
                                                       Clock::duration window) {
  TREL_NOT_ON_LOOP("process_table reading");
  Flight& f = flight_of(program, suffix);
  const Clock::time_point at = now();
  const std::uint64_t current = generation().load();
  std::unique_lock lock(f.mutex);
  if (window > Clock::duration::zero() && note_asked(f, at, window, true)) {
    lock.unlock();
    start_reader(f);
    lock.lock();
  }
  const std::uint64_t target = f.started + 1;
  while (true) {
    if (f.finished > 0 && !f.last.error && fits_window(f.last_begun, window, at, current)) return f.last.stems;
    if (f.finished >= target) break;
    if (f.running) {
      // Any reading under way that fits the window will do; one that does not is awaited too, as
      // the next one begins after it.
      f.finished_one.wait(lock);
      continue;
    }
    read_in_flight(f, lock);
  }
  if (f.last.error) std::rethrow_exception(f.last.error);
  return f.last.stems;
}

// The stems of an ended reading that fits `window` (as fresh_stems counts it), or null when there
// is none; never reads or waits beyond the flight's lock, which a reading holds only to record it,
// and starts no thread.
std::shared_ptr<const ProcessTable::Stems> ended_stems(const std::string& program, const std::string& suffix,
                                                       Clock::duration window) {
  if (window <= Clock::duration::zero()) return nullptr;
  Flight& f = flight_of(program, suffix);
  const Clock::time_point at = now();
  const std::uint64_t current = generation().load();
  std::lock_guard lock(f.mutex);
  note_asked(f, at, window, false);
  if (f.finished > 0 && !f.last.error && fits_window(f.last_begun, window, at, current)) return f.last.stems;
  return nullptr;
}

}  // namespace

ProcessTable::ProcessTable(std::string program, std::string suffix, Freshness freshness)
    : program_(std::move(program)), suffix_(std::move(suffix)), freshness_(freshness) {}

void ProcessTable::invalidate() {
  generation().fetch_add(1);
  // The background readers that run begin a reading at once, so that the lists asked for next find
  // one of after the change. Under each flight's lock, so that no reader misses the wake-up
  // between its look at the generation and its wait.
  Flights& all = flights();
  std::lock_guard lock(all.mutex);
  for (auto& [key, flight] : all.by_key) {
    std::lock_guard flight_lock(flight->mutex);
    flight->wake.notify_all();
  }
}

std::uint64_t ProcessTable::readings_begun() { return readings_count().load(); }

void ProcessTable::use_clock(Clock::time_point (*now)()) { clock_function().store(now); }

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
