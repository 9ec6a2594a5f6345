// The process-table reading: which stems a process of the program carries in its arguments, with
// real processes (a copy of the shell under a name of this test's own, so that no other process
// of the host counts), and that the reading is taken once per object and afresh by a new one.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/process.h"
#include "process_table.h"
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
    for (int i = 0; i < 2000 && read_text(comm) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      {"/a/gamma.trelx", {"gamma"}, {}},         // the suffix need not end the argument
      {"/a/delta.trel.trel", {"delta"}, {"trel"}},
      {"epsilon.trel", {}, {"epsilon"}},          // no "/" before the stem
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

}  // namespace
}  // namespace trel::test
