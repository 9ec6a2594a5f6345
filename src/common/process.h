// Runs child processes from argument lists, never through a shell (run_shell is for fixed commands
// that carry no outside input). Each child leads a process group of its own, so a time limit kills
// it together with everything it forked, and inherits only its standard input, output and error. Every child is reaped: by wait(), by poll() once it has
// ended, or, if its Child is dropped while it runs, by a background reaper.
// All functions are thread-safe; one Child object belongs to one thread at a time.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trel::process {

struct Options {
  // Kill the child's whole process group after this long (SIGKILL) and report timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // Capture standard output and error; otherwise they are inherited.
  bool capture_output = true;
  // When capturing: standard error goes into the same pipe as standard output, so Result::out
  // holds both in the order written and Result::err stays empty.
  bool merge_error = false;
  // When capturing: stop once more than this many bytes were captured, kill the child's whole
  // process group (SIGKILL) and report output_exceeded; the output kept is cut at the limit.
  std::optional<std::size_t> output_limit;
  // When output is not captured: send standard output to /dev/null and keep standard error.
  bool discard_stdout = false;
  // Extra environment entries for the child (name, value); the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child, if not the current one.
  std::optional<std::string> cwd;
  // Kill the child when the thread that spawned it ends (for servers that tests start).
  bool die_with_parent = false;
};

struct Result {
  int exit_code = -1;            // exit status, or -signal when a signal ended the child
  bool timed_out = false;        // the time limit killed the child
  bool output_exceeded = false;  // the output limit killed the child
  std::string out;               // captured standard output
  std::string err;               // captured standard error
};

// A started child process. Move-only.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (and reaps it), nullopt while it runs. Never blocks.
  std::optional<int> poll();
  // Waits for the end and returns the exit code (-signal when killed by a signal).
  int wait();
  // Sends a signal to the child's process group.
  void kill_group(int signal);

 private:
  friend Child spawn(const std::vector<std::string>&, const Options&);
  friend Result run(const std::vector<std::string>&, const Options&);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts argv[0] (searched on PATH) with the arguments unchanged. Output is inherited, or sent to
// /dev/null when capture_output is set (a spawned child is not read from). Throws ProcessError.
Child spawn(const std::vector<std::string>& argv, const Options& options = {});

// Runs argv to its end and returns its status and output. Throws ProcessError when it cannot start.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Runs a fixed command line through /bin/sh -c. Only for commands that carry no outside input.
Result run_shell(const std::string& fixed_command, const Options& options = {});

}  // namespace trel::process
