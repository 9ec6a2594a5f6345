// lumend stand-in: behaves like the network application as far as the service can tell.
//
//   lumend -c <network file>   runs until SIGTERM or SIGINT, then exits with 0.
//
// Environment knobs for tests:
//   LUMEND_EXIT_CODE      exit code used when stopped by a signal (default 0)
//   LUMEND_START_DELAY_MS wait this many milliseconds before anything else (a slow start, as on
//                         a busy machine); a stop signal ends the wait
//   LUMEND_EXIT_AFTER_MS  end on its own after this many milliseconds, with LUMEND_EXIT_CODE
//                         (0 means at once, after the start delay)
//   LUMEND_EXIT_FILE      end on its own, with LUMEND_EXIT_CODE, once this file exists
//   LUMEND_STOP_HOLD_FILE after a stop signal, go on running until this file exists, so a test
//                         can look at a network while it is shutting down for as long as its
//                         steps take; a hold whose starter is gone (the parent changed) ends too
//
//   lumend -c <network file> --calculate-schedule-role <role id>
//                              schedule-calculation mode: prints a few lines of the form
//                              "<date> <time> <message>", the answer last, and ends.
// Knobs of the schedule-calculation mode:
//   LUMEND_ARGS_FILE      write the argument list there first, each argument followed by a NUL
//   LUMEND_DB_COPY        copy the network file there first (byte for byte)
//   LUMEND_ANSWER         the answer message (default "Maximum tags: 42")
//   LUMEND_EXIT_CODE      the exit code (default 0)
//   LUMEND_SCHEDULE_MODE  what to print:
//     answer        lines on standard output, each ended by a line feed (the default)
//     unterminated  the same, then one more line without a line feed
//     crlf          lines ended by a carriage return and a line feed
//     stderr        the first line on standard output, the answer line on standard error
//     empty         nothing at all
//     invalid-utf8  an answer line holding bytes that are not UTF-8
//     flood         about 8 MiB of lines, then the answer
//     remove        removes the network file, then prints the answer
//     sleep         forks a child that sleeps (its pid goes to LUMEND_PID_FILE), prints one
//                   line and sleeps for 120 s itself
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? static_cast<int>(n) : fallback;
}

bool file_exists(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0;
}

// Writes all of `text` to descriptor fd, unbuffered, so that lines on standard output and
// standard error reach a shared pipe in the order written.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "<date> <time> " of now, e.g. "2026-12-26 15:14:36.123 ".
std::string stamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld ", static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

void copy_file(const std::string& from, const char* to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

int calculate_schedule(int argc, char** argv, const std::string& network_file, const std::string& role) {
  if (const char* args_file = std::getenv("LUMEND_ARGS_FILE"); args_file && *args_file) {
    std::string all;
    for (int i = 0; i < argc; ++i) {
      all += argv[i];
      all += '\0';
    }
    std::ofstream(args_file, std::ios::binary | std::ios::trunc) << all;
  }
  if (const char* copy_to = std::getenv("LUMEND_DB_COPY"); copy_to && *copy_to) copy_file(network_file, copy_to);
  const char* answer_env = std::getenv("LUMEND_ANSWER");
  const std::string answer = answer_env ? answer_env : "Maximum tags: 42";
  const char* mode_env = std::getenv("LUMEND_SCHEDULE_MODE");
  const std::string mode = mode_env ? mode_env : "answer";
  const std::string end = mode == "crlf" ? "\r\n" : "\n";

  if (mode == "empty") return env_int("LUMEND_EXIT_CODE", 0);
  if (mode == "sleep") {
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(120);
      ::_exit(0);
    }
    if (const char* pid_file = std::getenv("LUMEND_PID_FILE"); pid_file && *pid_file) {
      std::ofstream(pid_file, std::ios::trunc) << child << "\n";
    }
    put(1, stamp() + "lumend: calculating the schedule of role " + role + end);
    ::sleep(120);
    return 0;
  }
  if (mode == "remove") ::unlink(network_file.c_str());
  put(1, stamp() + "lumend: reading network " + network_file + end);
  put(1, stamp() + "lumend: calculating the schedule of role " + role + end);
  if (mode == "flood") {
    const std::string line = stamp() + std::string(1000, 'x') + end;
    for (size_t written = 0; written < (8u << 20); written += line.size()) put(1, line);
  }
  if (mode == "invalid-utf8") {
    put(1, stamp() + "Maximum tags: \xff\xfe" + end);
  } else {
    put(mode == "stderr" ? 2 : 1, stamp() + answer + end);
  }
  if (mode == "unterminated") put(1, stamp() + "lumend: done");
  return env_int("LUMEND_EXIT_CODE", 0);
}

int usage() {
  std::fprintf(stderr, "usage: lumend -c <network file> [--calculate-schedule-role <role id>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  std::string network_file;
  const char* schedule_role = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      network_file = argv[++i];
    } else if (std::strcmp(argv[i], "--calculate-schedule-role") == 0 && i + 1 < argc) {
      schedule_role = argv[++i];
    }
  }
  if (network_file.empty()) return usage();
  if (schedule_role) return calculate_schedule(argc, argv, network_file, schedule_role);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  for (int waited_ms = 0; waited_ms < env_int("LUMEND_START_DELAY_MS", 0) && !g_stop; waited_ms += 10) {
    usleep(10 * 1000);
  }
  const int exit_code = env_int("LUMEND_EXIT_CODE", 0);
  const int exit_after_ms = env_int("LUMEND_EXIT_AFTER_MS", -1);
  const char* exit_file = std::getenv("LUMEND_EXIT_FILE");
  const char* stop_hold_file = std::getenv("LUMEND_STOP_HOLD_FILE");
  std::printf("lumend: running network %s\n", network_file.c_str());
  std::fflush(stdout);

  int waited_ms = 0;
  while (!g_stop) {
    if (exit_after_ms >= 0 && waited_ms >= exit_after_ms) break;
    if (file_exists(exit_file)) break;
    usleep(10 * 1000);
    waited_ms += 10;
  }
  if (g_stop && stop_hold_file && *stop_hold_file) {
    // No time limit: a limit would race the test's steps. An orphan (its supervisor killed) ends.
    while (!file_exists(stop_hold_file) && ::getppid() == parent) usleep(10 * 1000);
  }
  std::printf("lumend: stopping network %s\n", network_file.c_str());
  return exit_code;
}
