// Where the project's source and build trees are, for tests that need files or binaries of them.
#pragma once

#include <cstdlib>
#include <string>

namespace trel::test {

inline std::string source_dir() {
  const char* v = std::getenv("TREL_SOURCE_DIR");
  return v ? v : TREL_DEFAULT_SOURCE_DIR;
}

inline std::string binary_dir() {
  const char* v = std::getenv("TREL_BINARY_DIR");
  return v ? v : TREL_DEFAULT_BINARY_DIR;
}

// A program built by this project (bin/ of the build tree).
inline std::string built_program(const std::string& name) { return binary_dir() + "/bin/" + name; }

}  // namespace trel::test
