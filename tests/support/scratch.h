// Scratch folders and environment overrides for tests. Not thread-safe: use from the test's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trel::test {

// A fresh folder under the system's temporary directory, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative, with the folders on the way created.
  std::string sub(const std::string& relative) const;
  // Writes a file below the folder and returns its path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables and restores them at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole content of a file; throws when it cannot be read.
std::string read_file(const std::string& path);

// Runs `change` on the file at `path`, then puts the file's access and modification times back to
// what they were (to the nanosecond), so that only its content (and status-change time) tell of
// the change. Throws when the times cannot be read or set.
void keeping_file_times(const std::string& path, const std::function<void()>& change);

// Puts the file `replacement` in the place of the file at `path` (a rename), with the access and
// modification times that the file at `path` had, so that only its inode and status-change time
// tell it is another file. Throws when the times cannot be read or set or the rename fails.
void replace_keeping_file_times(const std::string& replacement, const std::string& path);

// What reaches this process's standard output and error while `body` runs: both descriptors point
// at scratch files meanwhile, so child processes that inherit them write there too.
struct CapturedOutput {
  std::string out;
  std::string err;
};
CapturedOutput capture_standard_output(const std::function<void()>& body);

}  // namespace trel::test
