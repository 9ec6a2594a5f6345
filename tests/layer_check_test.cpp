// The layer check (scripts/check-layers.py): the tree as it is keeps its layers, and on a small
// tree of the test's own each way of running up a layer, and an include of a module that is not
// linked, is refused, naming the place.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/paths.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

std::string check_layers() { return source_dir() + "/scripts/check-layers.py"; }

TEST(LayerCheck, TheTreeKeepsItsLayers) {
  auto result = process::run({"python3", check_layers()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// A tree of three layers (low/, mid, top/); each case adds one file or CMake line to it.
constexpr const char* kLayers = "low   low/\nmid   mid\ntop   top/\n";
constexpr const char* kCMake =
    "trel_module(NAME low SOURCES low/low.cpp DEPS)\n"
    "trel_module(NAME mid SOURCES mid.cpp DEPS low)\n"
    "trel_module(NAME top SOURCES top/top.cpp DEPS mid low)\n";

struct Case {
  const char* name;
  const char* file;     // a file to write under src/ (empty: none)
  const char* content;  // its content
  const char* cmake;    // a line added to src/CMakeLists.txt
  int exit_code;
  const char* told;  // what the check's output names (empty: nothing)
};

const std::vector<Case> kCases = {
    {"downward include", "top/top.cpp", "#include \"mid.h\"\n#include \"low/low.h\"\n", "", 0, ""},
    {"include in the same layer", "low/other.cpp", "#include \"low/low.h\"\n", "", 0, ""},
    {"include of a system or generated header", "low/low.cpp", "#include <string>\n#include \"gen/v.h\"\n", "", 0, ""},
    {"include up one layer", "low/low.cpp", "#include \"mid.h\"\n", "", 1,
     "src/low/low.cpp:1: includes mid.h (layer mid) from the lower layer low"},
    {"include up a layer, after other lines", "mid.cpp",
     "// a comment\n#include \"low/low.h\"\n#include \"top/top.h\"\n", "", 1,
     "src/mid.cpp:3: includes top/top.h (layer top) from the lower layer mid"},
    {"include of a neighbour by its own folder's name", "low/low.cpp", "#include \"../top/top.h\"\n", "", 1,
     "includes top/top.h (layer top) from the lower layer low"},
    {"a file in no layer", "elsewhere.cpp", "", "", 1, "src/elsewhere.cpp: in no layer of src/layers.txt"},
    {"DEPS up a layer", "", "", "trel_module(NAME low2 SOURCES low/low.cpp DEPS top)\n", 1,
     "low2 (layer low) links top (layer top), a higher layer"},
    {"a later link up a layer", "", "", "target_link_libraries(mid PUBLIC top)\n", 1,
     "mid (layer mid) links top (layer top), a higher layer"},
    {"an include of a module that it does not link", "mid.cpp", "#include \"low/other.h\"\n",
     "trel_module(NAME other SOURCES low/other.cpp DEPS)\n", 1,
     "src/mid.cpp:1: mid includes low/other.h of other, which it does not link (DEPS)"},
    {"an include of a module linked through a dependency", "top/two.cpp", "#include \"low/low.h\"\n",
     "trel_module(NAME two SOURCES top/two.cpp DEPS mid)\n", 0, ""},
    {"a module with sources in two layers", "", "", "trel_module(NAME both SOURCES low/low.cpp mid.cpp DEPS)\n", 1,
     "both: its sources are in more than one layer (low, mid)"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LayerCheckRefuses : public testing::TestWithParam<Case> {};

TEST_P(LayerCheckRefuses, WhatRunsUpALayer) {
  const Case& c = GetParam();
  ScratchDir tree;
  tree.write("src/layers.txt", kLayers);
  tree.write("src/CMakeLists.txt", std::string(kCMake) + c.cmake);
  for (const char* path :
       {"low/low.h", "low/low.cpp", "low/other.h", "low/other.cpp", "mid.h", "mid.cpp", "top/top.h", "top/top.cpp"})
    tree.write(std::string("src/") + path, "");
  if (*c.file) tree.write(std::string("src/") + c.file, c.content);

  auto result = process::run({"python3", check_layers(), "--root", tree.path()});
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  if (*c.told) {
    EXPECT_NE(result.out.find(c.told), std::string::npos) << result.out;
  } else {
    EXPECT_EQ(result.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerCheckRefuses, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(LayerCheck, AnUnreadableTableIsAUsageError) {
  ScratchDir tree;
  tree.write("src/layers.txt", "onlyaname\n");
  auto result = process::run({"python3", check_layers(), "--root", tree.path()});
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_NE(result.err.find("a layer needs a name and what it holds"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace trel::test
