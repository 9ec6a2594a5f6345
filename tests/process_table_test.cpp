// The process-table reading: which stems a process of the program carries in its arguments, with
// real processes (a copy of the shell under a name of this test's own, so that no other process
// of the host counts), and that the reading is taken once per object and afresh by a new one.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/process.h"
#include "process_table.h"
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
    // Until the child has exec'd, its command name is still the test's own.
    const std::string comm = "/proc/" + std::to_string(child_.pid()) + "/comm";
    const std::string expected = fs::path(program_path).filename().string().substr(0, 15) + "\n";
    // A generous bound: on a loaded machine the exec can take seconds.
    for (int i = 0; i < 12000 && read_text(comm) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read_text(comm), expected) << "the sleeper did not start";
  }
  ~Sleeper() {
    child_.kill_group(SIGKILL);
    child_.wait();
  }

 private:
  static std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buffer[64];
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

// A windowed table may answer from a reading begun shortly before its call, but never from one
// begun before an invalidation, nor from one older than the window; ready() tells, without
// reading, whether such a reading is at hand.
TEST_F(ProcessTableTest, AWindowedTableSeesWhatRanBeforeTheLastInvalidationOrTheWindow) {
  using process_table::Freshness;
  const auto windowed = [&] { return process_table::ProcessTable(program, ".trel", Freshness::WITHIN_WINDOW); };
  const auto past_the_window = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
  struct Case {
    const char* what;
    bool invalidate;  // else the window passes
  };
  for (const Case& c : {Case{"invalidated", true}, Case{"window passed", false}}) {
    {
      auto before = windowed();
      EXPECT_FALSE(before.runs("windowed")) << c.what;
      auto at_hand = windowed();
      EXPECT_TRUE(at_hand.ready()) << c.what;
      Sleeper sleeper(program_path, {"/n/windowed.trel"});
      EXPECT_FALSE(at_hand.runs("windowed")) << c.what;  // the reading it was ready with
      if (c.invalidate) {
        process_table::ProcessTable::invalidate();
      } else {
        past_the_window();
      }
      EXPECT_FALSE(windowed().ready()) << c.what;
      EXPECT_FALSE(process_table::ProcessTable(program, ".trel").ready()) << c.what;  // never without a window
      auto during = windowed();
      EXPECT_TRUE(during.runs("windowed")) << c.what;
    }
    // A shell killed while it forks may leave a copy that ends a moment later.
    ASSERT_TRUE(eventually([&] { return !process_table::ProcessTable(program, ".trel").runs("windowed"); }));
    if (c.invalidate) {
      process_table::ProcessTable::invalidate();
    } else {
      past_the_window();
    }
    auto after = windowed();
    EXPECT_FALSE(after.runs("windowed")) << c.what;
  }
}

TEST_F(ProcessTableTest, ConcurrentCallersShareReadingsYetEachSeesWhatRanBeforeItsCall) {
  // 0: not started, 1: surely running, 3: ending, 2: ended. A caller that saw state 1 (or 2)
  // before asking and still after must have been told the process runs (does not run).
  std::atomic<int> state{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> asked{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      while (!done.load()) {
        const int before = state.load();
        process_table::ProcessTable table(program, ".trel");
        const bool running = table.runs("shared");
        const int after = state.load();
        if (before == after && ((before == 1 && !running) || (before == 2 && running))) ++stale;
        ++asked;
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    state.store(0);
    auto sleeper = std::make_unique<Sleeper>(program_path, std::vector<std::string>{"/n/shared.trel"});
    state.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.store(3);
    sleeper.reset();
    state.store(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(asked.load(), 16);
}

}  // namespace
}  // namespace trel::test
