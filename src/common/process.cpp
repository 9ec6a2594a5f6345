/*
 * Starts child processes and collects their exit codes and output. prepare builds the argument and
 * environment arrays, fork_exec turns them into a running child or throws, and a Child holds the
 * pid until the child is reaped. spawn returns that Child at once; run goes on to read the pipes,
 * apply the limits and wait. Once the status is known it is kept in the Child, and no further wait
 * or signal goes to that pid, as the system may give the number to another process.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/errors.h"
#include "common/loop_mark.h"

extern char** environ;

namespace trel::process {
namespace {

// Exit status 3 gives 3, and an end by SIGKILL, signal 9, gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct Pipe {
  int fd[2] = {-1, -1};
  void open() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + std::strerror(errno));
  }
  void close_all() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      // Lets close_all run twice without closing a number that has been reused.
      f = -1;
    }
  }
};

// Everything the child needs is prepared before fork, so the child only makes async-signal-safe
// calls.
struct Prepared {
  long max_fd = 1024;  // highest descriptor to mark close-on-exec where close_range cannot
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool custom_env = false;
};

Prepared prepare(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("empty command");
  Prepared p;
  if (long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) p.max_fd = std::min(open_max, 65536L);
  // The pointers lead into the caller's strings, so `argv` must outlive the result.
  for (const auto& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  if (!options.env.empty()) {
    p.custom_env = true;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool overridden = false;
      for (const auto& [k, v] : options.env) {
        // The "=" belongs to the comparison: an option named HOME drops "HOME=/root" but keeps
        // "HOMEX=1".
        if (entry.compare(0, k.size() + 1, k + "=") == 0) overridden = true;
      }
      if (!overridden) p.env_storage.push_back(entry);
    }
    for (const auto& [k, v] : options.env) p.env_storage.push_back(k + "=" + v);
    // Taken only once env_storage is complete, as its growth would move the strings and leave
    // these pointers dangling.
    for (auto& e : p.env_storage) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  return p;
}

// Forks and execs. stdout_fd/stderr_fd: descriptors for the child's output, or -1 to inherit.
pid_t fork_exec(Prepared& p, const Options& options, int stdout_fd, int stderr_fd) {
  Pipe exec_error;
  // Carries the child's errno back. It is close-on-exec, so a successful exec closes the child's
  // write end and the parent reads end of file.
  exec_error.open();
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  pid_t pid = ::fork();
  if (pid < 0) {
    exec_error.close_all();
    throw ProcessError(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (options.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Restore default signal dispositions and an empty mask for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    // The new program gets only its three standard descriptors: store connections, listening
    // sockets and files the service opened without close-on-exec are not handed on.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Marked rather than closed, because exec_error must still work if chdir or exec fails
      // below.
      for (int fd = 3; fd < p.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (cwd && ::chdir(cwd) != 0) {
      // A missing folder therefore surfaces as "cannot run <argv[0]>" with chdir's error text.
      int e = errno;
      (void)!::write(exec_error.fd[1], &e, sizeof e);
      ::_exit(127);
    }
    if (p.custom_env) ::execvpe(p.argv[0], p.argv.data(), p.envp.data());
    else ::execvp(p.argv[0], p.argv.data());
    int e = errno;
    (void)!::write(exec_error.fd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before we may signal it
  ::close(exec_error.fd[1]);
  // With the parent's write end closed, the read below waits only for the child's copy to go.
  exec_error.fd[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_error.fd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  exec_error.close_all();
  if (n > 0) {
    // The child never became the new program and no Child will hold its pid, so it is reaped here.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError("cannot run " + std::string(p.argv[0]) + ": " + std::strerror(child_errno));
  }
  return pid;
}

}  // namespace

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// Dropping a running child does not kill it. One that has ended or was never started needs no
// thread.
Child::~Child() {
  if (pid_ <= 0 || status_) return;
  if (poll()) return;
  // Still running: hand it to a reaper so that it never becomes a zombie.
  pid_t pid = pid_;
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<int> Child::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  // WNOHANG gives 0 while the child runs, which leaves status_ empty. When there is no such child
  // to wait for, the code becomes -1.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  else if (r < 0 && errno == ECHILD) status_ = -1;
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? decode_status(status) : -1;
  return *status_;
}

void Child::kill_group(int signal) {
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

Child spawn(const std::vector<std::string>& argv, const Options& options) {
  TREL_NOT_ON_LOOP("process::spawn");
  Prepared p = prepare(argv, options);
  int devnull = -1;
  // With capture_output, which is the default, both streams go to /dev/null; discard_stdout alone
  // leaves standard error inherited.
  if (options.capture_output || options.discard_stdout) devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Child child;
  try {
    child.pid_ = fork_exec(p, options, devnull, options.capture_output ? devnull : -1);
  } catch (...) {
    if (devnull >= 0) ::close(devnull);
    throw;
  }
  if (devnull >= 0) ::close(devnull);
  return child;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  TREL_NOT_ON_LOOP("process::run");
  Prepared p = prepare(argv, options);
  Pipe out, err;
  int devnull = -1;
  if (options.capture_output) {
    out.open();
    if (!options.merge_error) err.open();
  } else if (options.discard_stdout) {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  Child child;
  try {
    // Without capture or discard, out.fd[1] is still -1, which means inherit.
    const int stdout_fd = devnull >= 0 ? devnull : out.fd[1];
    child.pid_ = fork_exec(p, options, stdout_fd,
                           options.capture_output && options.merge_error ? out.fd[1] : err.fd[1]);
  } catch (...) {
    if (devnull >= 0) ::close(devnull);
    out.close_all();
    err.close_all();
    throw;
  }
  if (devnull >= 0) ::close(devnull);
  Result result;
  using clock = std::chrono::steady_clock;
  // Counted from the moment exec succeeded, on a clock that changes of the system time do not
  // move.
  const auto deadline = options.time_limit ? std::optional(clock::now() + *options.time_limit) : std::nullopt;
  if (options.capture_output) {
    ::close(out.fd[1]);
    ::close(err.fd[1]);
    // While the parent held a write end, read would never report the end of the output.
    out.fd[1] = err.fd[1] = -1;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};  // err.fd[0] is -1 when merged
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = options.merge_error ? 1 : 2;
    char buf[8192];
    // Both pipes are read in one loop: waiting on one alone could block a child that has filled
    // the other. A pipe ends when its last holder closes it, so a process that the child left
    // behind with it open keeps this loop going.
    while (open_count > 0) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        if (left <= 0) {
          result.timed_out = true;
          break;
        }
        timeout_ms = static_cast<int>(left);
      }
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP leads to a read too, since bytes may remain in the pipe; the stream ends when
        // read gives 0.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
          if (options.output_limit && result.out.size() + result.err.size() > *options.output_limit) {
            // Drops the excess from the stream read last. With a limit of 10, 8 bytes in out and 5
            // new ones in err, the excess is 3 and err keeps 2.
            sinks[i]->resize(sinks[i]->size() -
                             std::min(sinks[i]->size(), result.out.size() + result.err.size() - *options.output_limit));
            result.output_exceeded = true;
            child.kill_group(SIGKILL);  // before the pipe closes, so the child never sees it closed
            // Ends the outer loop; the break leaves only the inner one.
            open_count = 0;
            break;
          }
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    out.close_all();
    err.close_all();
  }
  // Output is closed (or not captured): wait for the exit, within what is left of the limit.
  while (!result.timed_out && !result.output_exceeded) {
    // Asked before the deadline, so a child that has ended is not reported as timed out.
    if (child.poll()) break;
    if (deadline && clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    if (!deadline) {
      child.wait();
      break;
    }
    // waitpid takes no time limit, so the exit is polled for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (result.timed_out || result.output_exceeded) child.kill_group(SIGKILL);
  result.exit_code = child.wait();
  return result;
}

Result run_shell(const std::string& fixed_command, const Options& options) {
  return run({"/bin/sh", "-c", fixed_command}, options);
}

}  // namespace trel::process
