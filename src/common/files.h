// Whole-file helpers on POSIX files: the text of errno, reading a file at once, temporary files
// beside their destination, and replacing or creating a file in one step that survives a crash.
// Stateless; any thread (two writers of the same path race as two renames do: one whole file wins).
#pragma once

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace trel::files {

// The system's text for the error number `error` (the current errno by default).
std::string errno_text(int error = errno);

// What read_whole_file throws when the file cannot be opened.
enum class WhenMissing { Error, NotFound };

// The whole content of the file at `path`. Throws NotFound or Error, as `when_missing` says, when
// the file cannot be opened, and Error when reading it fails ("cannot read <path>: <errno text>").
std::string read_whole_file(const std::string& path, WhenMissing when_missing = WhenMissing::Error);

// A new file that is removed again when this object goes, unless released. Throws Error.
class TempFile {
 public:
  // A file of a unique name beside `path` ("<path>.tmp-XXXXXX": it never ends in the extensions
  // that others scan for), mode 0600 until changed.
  static TempFile beside(const std::string& path);
  // A file at exactly `path`, mode 0644; refused when anything, a link included, is there already.
  static TempFile at(const std::string& path);

  TempFile(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `bytes` at the current offset.
  void write_all(std::string_view bytes);
  // Syncs the file to the disk and closes it; path() stays.
  void close_synced();
  // Keeps the file at path() when this object goes.
  void release() { path_.clear(); }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Replaces the file at `path` by `pieces`, one after another, in one step: readers see the old or
// the new whole file, and once it returns the new file survives a crash (the file, then its folder
// are synced). The bytes go to a new temporary file at `temporary` (by default a unique name beside
// `path`), which is renamed onto `path`. The new file keeps the mode of the one it replaces, else
// 0644. Throws Error; the temporary file is removed when a step fails.
void replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                  const std::string& temporary = "");

// Links the complete, synced `file` into place at `path`; false, and nothing changed, when something
// exists at `path`. Throws Error for any other failure.
bool link_into_place(TempFile& file, const std::string& path);

// Syncs the folder at `folder`, so that a rename or link in it survives a crash. Throws Error.
void sync_folder(const std::string& folder);

}  // namespace trel::files
