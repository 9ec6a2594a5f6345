/*
 * Runs real child processes, mostly short shell commands, and checks what comes back: exit codes,
 * captured text, and the flags that tell why a child was ended. One path runs a command to its end
 * and returns a Result; the other spawns a Child that is waited on, polled or dropped. Where a
 * Result cannot show the outcome, the tests look in /proc, for open descriptors, surviving
 * grandchildren and unreaped children.
 */
#include "common/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel::process {
namespace {

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  DIR* dir = ::opendir("/proc");
  while (dirent* e = ::readdir(dir)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries that are not processes have no stat file, and a process may end during the scan;
    // both are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or a closing one, so the
    // last one marks its end. In "42 (a) b) Z 7 1" the state Z is two characters past it and the
    // parent pid 7 starts at four.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = line[close + 2];
    std::string rest = line.substr(close + 4);
    std::string ppid = rest.substr(0, rest.find(' '));
    if (state == 'Z' && ppid == self) ++count;
  }
  ::closedir(dir);
  return count;
}

TEST(Process, ExitCodesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    // A child ended by a signal reports the negated signal number, so kill -9 gives -9.
    int exit_code;
  } cases[] = {{{"true"}, 0}, {{"false"}, 1}, {{"sh", "-c", "exit 3"}, 3}, {{"sh", "-c", "kill -9 $$"}, -9}};
  for (const auto& c : cases) EXPECT_EQ(run(c.argv).exit_code, c.exit_code) << c.argv.back();
  auto r = run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, OutputIsCapturedInheritedOrHalfDiscarded) {
  struct Case {
    const char* what;
    bool capture_output;
    bool discard_stdout;
    // What reaches this process's own standard output and error, as opposed to the text kept in
    // the Result.
    test::CapturedOutput expected;
  };
  const Case cases[] = {
      {"captured", true, false, {"", ""}},
      {"captured, discard_stdout ignored", true, true, {"", ""}},
      {"inherited", false, false, {"out\n", "err\n"}},
      {"standard output discarded", false, true, {"", "err\n"}},
  };
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
  for (const auto& c : cases) {
    Options options;
    options.capture_output = c.capture_output;
    options.discard_stdout = c.discard_stdout;
    Result result;
    test::CapturedOutput ran = test::capture_standard_output([&] { result = run(argv, options); });
    test::CapturedOutput spawned = test::capture_standard_output([&] { spawn(argv, options).wait(); });
    EXPECT_EQ(ran.out, c.expected.out) << c.what;
    EXPECT_EQ(ran.err, c.expected.err) << c.what;
    EXPECT_EQ(spawned.out, c.expected.out) << c.what << " (spawn)";
    EXPECT_EQ(spawned.err, c.expected.err) << c.what << " (spawn)";
    // Inherited or discarded output leaves the Result empty; only capture fills it.
    EXPECT_EQ(result.out, c.capture_output ? "out\n" : "") << c.what;
    EXPECT_EQ(result.err, c.capture_output ? "err\n" : "") << c.what;
  }
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  // Each of these would be split, expanded or run if the arguments passed through a shell. The
  // empty string must still arrive as an argument.
  for (std::string arg : {"a;b", "two words", "$(touch /tmp/trel-never)", "`id`", "*", "'\"", ""}) {
    auto r = run({"printf", "%s", arg});
    EXPECT_EQ(r.out, arg);
  }
}

TEST(Process, ChildrenInheritOnlyTheStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  for (int fd : fds) {
    // The shell exits 1 when the descriptor is absent from its own table.
    EXPECT_EQ(run({"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ]"}).exit_code, 1) << fd;
  }
  // The control case: descriptor 2 is found, so the 1 above means absent and not that the check
  // itself fails.
  EXPECT_EQ(run({"sh", "-c", "[ -e /proc/self/fd/2 ]"}).exit_code, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Process, MissingProgramIsAnError) {
  // A failed start is thrown, not reported as an exit code; an empty argument list is refused the
  // same way.
  EXPECT_THROW(run({"/nonexistent/program"}), ProcessError);
  EXPECT_THROW(run({}), ProcessError);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  Options options;
  // Long enough for the shell to start its child and write its pid on a busy machine: a limit that
  // ended the shell before that would leave nothing to look at.
  options.time_limit = std::chrono::seconds(3);
  // The grandchild writes its pid, then both sleep; the limit must end both.
  auto r = run({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  // Stops the test here, since stoi throws on empty text. It reads the pid up to the newline.
  ASSERT_FALSE(r.out.empty());
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    // Ended means either no entry or state Z: the killed shell can no longer reap its child, so
    // how long the zombie stays is up to whichever process adopts it.
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
  }));
}

TEST(Process, MergedOutputKeepsTheOrderOfWriting) {
  Options options;
  options.merge_error = true;
  auto r = run({"sh", "-c", "echo one; echo two >&2; echo three"}, options);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, TheOutputLimitKillsTheGroupAndCutsTheOutput) {
  for (bool merged : {false, true}) {
    Options options;
    options.merge_error = merged;
    options.output_limit = 1000;
    // The loop never ends by itself and writes to both streams, so only the limit can stop it. The
    // 1000 bytes are shared: out and err together reach that size, not each.
    auto r = run({"sh", "-c", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; echo y >&2; done"}, options);
    EXPECT_TRUE(r.output_exceeded) << merged;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size() + r.err.size(), 1000u) << merged;
    EXPECT_EQ(r.exit_code, -SIGKILL);
  }
  Options options;
  // Exactly at the limit is still allowed: six bytes against a limit of 6 leave the flag unset.
  options.output_limit = 6;
  auto r = run({"printf", "123456"}, options);
  EXPECT_FALSE(r.output_exceeded);
  EXPECT_EQ(r.out, "123456");
}

TEST(Process, SpawnPollAndNoZombies) {
  {
    Child c = spawn({"sh", "-c", "exit 4"});
    std::optional<int> code;
    // poll gives an empty optional while the child runs; the lambda keeps the last answer so the
    // code can be compared afterwards.
    EXPECT_TRUE(test::eventually([&] { return (code = c.poll()).has_value(); }));
    EXPECT_EQ(code, 4);
  }
  // Dropped while running: reaped in the background once it ends. Its /proc entry stays while it
  // runs and while it is a zombie, and goes when it is reaped.
  int dropped_pid = 0;
  {
    // The sleep outlasts this block, so the Child is destroyed while its process still runs.
    Child dropped = spawn({"sleep", "0.2"});
    dropped_pid = dropped.pid();
  }
  const std::string entry = "/proc/" + std::to_string(dropped_pid);
  EXPECT_TRUE(test::eventually([&] { return ::access(entry.c_str(), F_OK) != 0; }));
  // Covers every child of the test process, so one left unreaped by an earlier test in the same
  // run would count too.
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace trel::process
