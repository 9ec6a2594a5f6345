// The process-table reading: which stems a process of the program carries in its arguments, with
// real processes (a copy of the shell under a name of this test's own, so that no other process
// of the host counts), and that the reading is taken once per object and afresh by a new one.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/process.h"
#include "kept/process_table.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;

// A process whose command name is `program` and whose arguments hold `arguments`; it sleeps until
// the object ends.
class Sleeper {
 public:
  Sleeper(const std::string& program_path, const std::vector<std::string>& arguments) {
    // "sleep; :" keeps the shell itself alive instead of letting it become the sleep.
    std::vector<std::string> argv{program_path, "-c", "sleep 60; :"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process::Options options;
    options.capture_output = false;
    child_ = process::spawn(argv, options);
    // Until the child has exec'd, its command name is still the test's own; and the kernel gives
    // the new command its name before it records where the arguments lie, so for a moment the
    // exec'd child shows its name with an empty command line. It counts as started once both show.
    const std::string proc = "/proc/" + std::to_string(child_.pid());
    const std::string expected = fs::path(program_path).filename().string().substr(0, 15) + "\n";
    const std::string last_argument = argv.back();
    const auto started = [&] {
      return read_text(proc + "/comm") == expected &&
             read_text(proc + "/cmdline").find(last_argument) != std::string::npos;
    };
    // A generous bound: on a loaded machine the exec can take seconds.
    for (int i = 0; i < 12000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(started()) << "the sleeper did not start";
  }
  ~Sleeper() {
    child_.kill_group(SIGKILL);
    child_.wait();
  }

 private:
  static std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buffer[512];
      size_t n = std::fread(buffer, 1, sizeof buffer, f);
      text.assign(buffer, n);
      std::fclose(f);
    }
    return text;
  }
  process::Child child_;
};

class ProcessTableTest : public ::testing::Test {
 protected:
  ProcessTableTest() {
    program = "pt" + std::to_string(::getpid());
    program_path = dir.path() + "/" + program;
    fs::copy_file("/bin/sh", program_path);
    fs::permissions(program_path, fs::perms::owner_all);
  }
  ScratchDir dir;
  std::string program;
  std::string program_path;
};

TEST_F(ProcessTableTest, FindsEachStemThatAnArgumentHoldsBeforeTheSuffix) {
  struct Case {
    std::string argument;
    std::vector<std::string> running;
    std::vector<std::string> not_running;
  };
  const std::vector<Case> cases = {
      {"/var/networks/alpha.trel", {"alpha"}, {"alph", "lpha", "networks"}},
      {"--config=/d/beta-2_x.trel", {"beta-2_x"}, {"beta"}},
      {"/a/gamma.trelx", {"gamma"}, {}},  // the suffix need not end the argument
      {"/a/delta.trel.trel", {"delta"}, {"trel"}},
      {"epsilon.trel", {}, {"epsilon"}},  // no "/" before the stem
      {"/a/zeta.tre", {}, {"zeta"}},
      {"/a/", {}, {""}},
  };
  for (const Case& c : cases) {
    Sleeper sleeper(program_path, {c.argument});
    process_table::ProcessTable table(program, ".trel");
    for (const auto& stem : c.running) EXPECT_TRUE(table.runs(stem)) << c.argument << " " << stem;
    for (const auto& stem : c.not_running) EXPECT_FALSE(table.runs(stem)) << c.argument << " " << stem;
  }
}

TEST_F(ProcessTableTest, StemsOfSeveralProcessesAndArgumentsInOneReadingOthersProgramsIgnored) {
  Sleeper first(program_path, {"/n/one.trel", "/n/two.trel"});
  Sleeper second(program_path, {"x", "/n/three.trel"});
  const std::string other_path = dir.path() + "/other" + program;
  fs::copy_file("/bin/sh", other_path);
  fs::permissions(other_path, fs::perms::owner_all);
  Sleeper other(other_path, {"/n/four.trel"});
  process_table::ProcessTable table(program, ".trel");
  EXPECT_EQ(table.stems(), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_FALSE(table.runs("four"));
  // No stem spans two arguments.
  Sleeper split(program_path, {"/n/fi", "ve.trel"});
  EXPECT_FALSE(process_table::ProcessTable(program, ".trel").runs("five"));
}

TEST_F(ProcessTableTest, OneObjectKeepsItsReadingANewObjectReadsAfresh) {
  process_table::ProcessTable before(program, ".trel");
  EXPECT_FALSE(before.runs("late"));
  {
    Sleeper late(program_path, {"/n/late.trel"});
    EXPECT_FALSE(before.runs("late"));  // read at its first question, before the process began
    process_table::ProcessTable during(program, ".trel");
    EXPECT_TRUE(during.runs("late"));
  }
  process_table::ProcessTable after(program, ".trel");
  EXPECT_FALSE(after.runs("late"));
}

// A clock of the test's own for the windows: it moves only when the test moves it, so that how
// long the machine takes between two steps of a test never decides the outcome. It starts at the
// steady clock's time, so that readings of earlier tests are older than it.
class TestClock {
 public:
  TestClock() {
    at().store(process_table::ProcessTable::Clock::now().time_since_epoch().count());
    process_table::ProcessTable::use_clock(&now);
  }
  ~TestClock() { process_table::ProcessTable::use_clock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void advance(std::chrono::milliseconds by) {
    at().fetch_add(std::chrono::duration_cast<process_table::ProcessTable::Clock::duration>(by).count());
  }

 private:
  static std::atomic<process_table::ProcessTable::Clock::rep>& at() {
    static std::atomic<process_table::ProcessTable::Clock::rep> value{0};
    return value;
  }
  static process_table::ProcessTable::Clock::time_point now() {
    return process_table::ProcessTable::Clock::time_point(process_table::ProcessTable::Clock::duration(at().load()));
  }
};

process_table::ProcessTable windowed(const std::string& program) {
  return process_table::ProcessTable(program, ".trel", process_table::Freshness::WITHIN_WINDOW);
}

// A windowed table may answer from a reading begun within the window before its call (the window's
// end included, however long the machine really took), but never from one begun before an
// invalidation, nor from one older than the window; ready() tells, without reading, whether such a
// reading is at hand. Nothing is read in the background here, so only the rules decide.
TEST_F(ProcessTableTest, AWindowedTableSeesWhatRanBeforeTheLastInvalidationOrTheWindow) {
  ScopedEnv no_background("PROCESS_TABLE_KEEP_FRESH_MS", "0");
  ScopedEnv window("PROCESS_TABLE_WINDOW_MS", "100");
  TestClock clock;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool old_reading_answers;
  };
  const std::vector<Case> cases = {
      {"invalidated", [] { process_table::ProcessTable::invalidate(); }, false},
      {"window passed", [&] { clock.advance(std::chrono::milliseconds(101)); }, false},
      {"window's end", [&] { clock.advance(std::chrono::milliseconds(100)); }, true},
  };
  for (const Case& c : cases) {
    {
      EXPECT_FALSE(windowed(program).runs("windowed")) << c.what;
      auto at_hand = windowed(program);
      EXPECT_TRUE(at_hand.ready()) << c.what;
      Sleeper sleeper(program_path, {"/n/windowed.trel"});
      EXPECT_FALSE(at_hand.runs("windowed")) << c.what;  // the reading it was ready with
      c.change();
      auto later = windowed(program);
      EXPECT_EQ(later.ready(), c.old_reading_answers) << c.what;
      EXPECT_FALSE(process_table::ProcessTable(program, ".trel").ready()) << c.what;  // never without a window
      // Either the old reading (allowed) or a new one; a new table that is not ready reads anew.
      EXPECT_EQ(later.runs("windowed"), !c.old_reading_answers) << c.what;
      if (!c.old_reading_answers) {
        EXPECT_TRUE(windowed(program).ready()) << c.what;  // the new reading
      }
    }
    // A shell killed while it forks may leave a copy that ends a moment later.
    ASSERT_TRUE(eventually([&] { return !process_table::ProcessTable(program, ".trel").runs("windowed"); }));
    c.change();
    EXPECT_FALSE(windowed(program).runs("windowed")) << c.what;
    clock.advance(std::chrono::milliseconds(101));  // no reading of this case answers the next one
  }
}

// A client that polls every second (ten windows) costs one reading per poll: once two polls have
// shown the gap, the reader reads once, half a window before the next poll is due, so that poll
// finds a reading within the window, which shows what ran before it; between polls no reading
// begins, and once the polls stop (for the keep-fresh time) none does. It runs before any other
// test starts a background reader, so that no reader reads the settings while it sets them.
TEST_F(ProcessTableTest, SpacedPollsCostOneReadingEachMadeAheadOfThePoll) {
  ScopedEnv keep("PROCESS_TABLE_KEEP_FRESH_MS", "5000");
  ScopedEnv window("PROCESS_TABLE_WINDOW_MS", "100");
  TestClock clock;
  const auto readings = [] { return process_table::ProcessTable::readings_begun(); };
  // Not one reading begins for a while (real time: the reader waits by the real clock).
  const auto none_for = [&](std::chrono::milliseconds period) {
    const auto before = readings();
    std::this_thread::sleep_for(period);
    return readings() == before;
  };
  // A poll as a page makes it: the loop's ready() first, the worker's reading when it declined.
  // A suffix of this test's own: readings of it have a state of their own, untouched by the
  // other tests.
  const auto poll = [&] {
    process_table::ProcessTable table(program, ".polled", process_table::Freshness::WITHIN_WINDOW);
    const bool ready = table.ready();
    return std::pair{ready, table.runs("polled")};
  };
  // Past the keep-fresh time of every earlier test's asks: their readers go to sleep.
  clock.advance(std::chrono::milliseconds(6000));
  EXPECT_TRUE(eventually([&] { return none_for(std::chrono::milliseconds(300)); }));
  EXPECT_EQ(poll(), std::pair(false, false));  // the first poll reads itself
  EXPECT_TRUE(eventually([&] { return none_for(std::chrono::milliseconds(300)); }));
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(poll().first);  // the window passed and no gap was known: read by the poll
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Sleeper sleeper(program_path, {"/n/polled.polled"});
    const auto before = readings();
    // Time passes between the polls, window after window: nothing is due before the next poll nears.
    for (int step = 0; step < 9; ++step) {
      clock.advance(std::chrono::milliseconds(100));
      EXPECT_TRUE(none_for(std::chrono::milliseconds(150))) << step;
    }
    clock.advance(std::chrono::milliseconds(60));  // 40 ms before the next poll
    EXPECT_TRUE(eventually([&] { return readings() == before + 1; }));
    EXPECT_TRUE(none_for(std::chrono::milliseconds(300)));  // one reading, not more
    clock.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(poll(), std::pair(true, true));  // ready from the reading ahead, with the sleeper
    EXPECT_EQ(readings(), before + 1);
  }
  // The polls stop: past the keep-fresh time nothing is read (for longer than the reader waits
  // before it looks at the clock again, after which it sleeps until asked).
  clock.advance(std::chrono::milliseconds(6000));
  EXPECT_TRUE(eventually([&] { return none_for(std::chrono::milliseconds(1500)); }));
}

// While windowed tables are asked for, readings are taken in the background: a table asked for
// only with ready() (which never reads) comes to show a process started after the last reading
// that a caller took, and the process's end; once nobody asks, the readings stop until a caller
// asks again.
TEST_F(ProcessTableTest, ReadingsAreKeptFreshInTheBackgroundWhileAskedForAndStopWhenIdle) {
  ScopedEnv keep("PROCESS_TABLE_KEEP_FRESH_MS", "300");
  ScopedEnv window("PROCESS_TABLE_WINDOW_MS", "100");
  const auto ready_showing = [&](bool running) {
    auto table = windowed(program);
    return table.ready() && table.runs("kept") == running;
  };
  EXPECT_FALSE(windowed(program).runs("kept"));  // a caller's reading; the background reader starts
  {
    Sleeper sleeper(program_path, {"/n/kept.trel"});
    EXPECT_TRUE(eventually([&] { return ready_showing(true); }));
  }
  EXPECT_TRUE(eventually([&] { return ready_showing(false); }));
  // No windowed caller any more: after the keep-fresh time no reading begins.
  const auto quiet_for = [](std::chrono::milliseconds period) {
    const auto before = process_table::ProcessTable::readings_begun();
    std::this_thread::sleep_for(period);
    return process_table::ProcessTable::readings_begun() == before;
  };
  EXPECT_TRUE(eventually([&] { return quiet_for(std::chrono::milliseconds(600)); }));
  // Asking again, without a pause, wakes the reader: readings go on without another caller's.
  const auto before = process_table::ProcessTable::readings_begun();
  EXPECT_FALSE(windowed(program).ready());
  EXPECT_TRUE(eventually(
      [&] {
        windowed(program).ready();
        return process_table::ProcessTable::readings_begun() >= before + 2;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1)));
}

TEST_F(ProcessTableTest, ConcurrentCallersShareReadingsYetEachSeesWhatRanBeforeItsCall) {
  // Every change moves `step` on, so that no two rounds share a value; step % 4 is 0: not started,
  // 1: surely running, 2: ending, 3: ended. A caller that saw the same step before asking and
  // after, at 1 (or 3), must have been told the process runs (does not run). A caller that spans a
  // whole round (a slow call on a busy machine) sees two steps and proves nothing.
  std::atomic<int> step{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> asked{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      while (!done.load()) {
        const int before = step.load();
        process_table::ProcessTable table(program, ".trel");
        const bool running = table.runs("shared");
        const int after = step.load();
        if (before == after && ((before % 4 == 1 && !running) || (before % 4 == 3 && running))) ++stale;
        ++asked;
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    auto sleeper = std::make_unique<Sleeper>(program_path, std::vector<std::string>{"/n/shared.trel"});
    ++step;  // 1: running
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++step;  // 2: ending
    sleeper.reset();
    ++step;  // 3: ended
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++step;  // 0: the next round's sleeper is not started yet
  }
  done.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(asked.load(), 16);
}

}  // namespace
}  // namespace trel::test
