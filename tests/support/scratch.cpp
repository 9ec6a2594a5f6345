/*
 * Gives tests temporary files, environment overrides, captured output and control over file times.
 * ScratchDir and ScopedEnv undo their work in their destructors, so the folder's removal ignores
 * errors instead of throwing. The output capture puts the two files that stand in for descriptors
 * 1 and 2 into a ScratchDir of its own.
 */
#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace trel::test {

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "trel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::sub(const std::string& relative) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p);
  return p.string();
}

std::string ScratchDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Every call adds an entry, even for a name set before; nullopt records that the variable was
  // unset.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so the oldest value wins: with A unset, then set to 1 and to 2, the entries are
  // (A, unset) and (A, 1), and undoing them backwards ends with A unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CapturedOutput capture_standard_output(const std::function<void()>& body) {
  ScratchDir dir;
  const std::string out_path = dir.write("out", "");
  const std::string err_path = dir.write("err", "");
  // Text still buffered from before belongs to the old descriptors, so it must leave first.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[2] = {::dup(1), ::dup(2)};
  // Close-on-exec holds for these two descriptors only; the copies that dup2 puts on 1 and 2 stay
  // open in child processes.
  const int files[2] = {::open(out_path.c_str(), O_WRONLY | O_CLOEXEC), ::open(err_path.c_str(), O_WRONLY | O_CLOEXEC)};
  ::dup2(files[0], 1);
  ::dup2(files[1], 2);
  // Flushes while 1 and 2 still point at the files, or the body's last buffered text would reach
  // the real output.
  auto restore = [&] {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved[0], 1);
    ::dup2(saved[1], 2);
    for (int fd : {saved[0], saved[1], files[0], files[1]}) ::close(fd);
  };
  try {
    body();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return {read_file(out_path), read_file(err_path)};
}

void keeping_file_times(const std::string& path, const std::function<void()>& change) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path);
  change();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the times of " + path);
}

void replace_keeping_file_times(const std::string& replacement, const std::string& path) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Done before the rename, so that path never shows the new file with other times, and a failure
  // here leaves path untouched.
  if (::utimensat(AT_FDCWD, replacement.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the times of " + replacement);
  }
  if (::rename(replacement.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot move " + replacement);
}

}  // namespace trel::test
