// lumend stand-in: behaves like the network application as far as the service can tell.
//
//   lumend -c <network file>   runs until SIGTERM or SIGINT, then exits with 0.
//
// Environment knobs for tests:
//   LUMEND_EXIT_CODE      exit code used when stopped by a signal (default 0)
//   LUMEND_EXIT_AFTER_MS  end on its own after this many milliseconds, with LUMEND_EXIT_CODE
//                         (0 means at once)
//   LUMEND_EXIT_FILE      end on its own, with LUMEND_EXIT_CODE, once this file exists
//   LUMEND_STOP_HOLD_FILE after a stop signal, go on running until this file exists (at most
//                         60 s), so a test can look at a network while it is shutting down
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

int usage() {
  std::fprintf(stderr, "usage: lumend -c <network file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string network_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) network_file = argv[++i];
  }
  if (network_file.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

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
    for (int held_ms = 0; held_ms < 60 * 1000 && !file_exists(stop_hold_file); held_ms += 10) usleep(10 * 1000);
  }
  std::printf("lumend: stopping network %s\n", network_file.c_str());
  return exit_code;
}
