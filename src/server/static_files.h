// The files of a page folder (the front end, the API page), served from memory after the first
// read. A name is resolved once: later requests look at the file's status (one stat) and are served
// from memory while the file is the same one, unchanged (device, inode, size, modification and
// status change times: the last cannot be set back);
// a changed or replaced file is read again. Reading a file may wait on the disk, so only send()
// reads, off the event loops; send_kept() answers from memory or declines, and may run on a loop. A name that is empty, absolute, holds a NUL byte or a
// ".." segment is refused before the file system is asked, and what it names must lie inside the
// folder once every symbolic link is resolved.
//
// Thread-safety: send() and send_kept() may run on any number of threads at once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http_message.h"

namespace trel::web {

// The Content-Type of a file by its extension ("application/octet-stream" for any other).
std::string content_type_of(const std::filesystem::path& file);

class StaticFolder {
 public:
  // `directory` with every symbolic link resolved once, now; when it does not exist, nothing in it
  // is ever found.
  explicit StaticFolder(const std::filesystem::path& directory);
  StaticFolder(const StaticFolder&) = delete;
  StaticFolder& operator=(const StaticFolder&) = delete;

  // Sets the content of the regular file `name` of the folder, its Content-Type and `status` on
  // `response`; false (and `response` untouched) when there is no such file or it cannot be read.
  // Reads the file when memory does not hold it as it is now: never on an event loop.
  bool send(std::string_view name, Response& response, int status) const;

  // What send_kept() did: sent the file from memory; found no regular file under the name (send()
  // would return false too); or left `response` untouched because only send() can tell.
  enum class Kept { SENT, ABSENT, NOT_KEPT };
  // send() from memory alone: one stat of the name and no read of a file, for the event loops.
  Kept send_kept(std::string_view name, Response& response, int status) const;

 private:
  struct Identity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct File {
    Identity identity;
    std::string content;
    std::string type;
  };

  static bool identify(const struct stat& st, Identity& identity);
  // The file of `plain` (a plain name) as memory holds it while the stat `seen` still fits it.
  std::shared_ptr<const File> kept(const std::string& plain, const Identity& seen) const;
  static void put(const std::shared_ptr<const File>& file, Response& response, int status);
  std::shared_ptr<const File> read(const std::string& name, const Identity& seen) const;

  std::filesystem::path folder_;     // resolved; empty when the folder did not exist
  mutable std::shared_mutex mutex_;  // guards the two maps
  // By name as asked (with "." and empty segments left out), and by file, so that names of one
  // file share its content; bounded, cleared when full.
  mutable std::unordered_map<std::string, std::shared_ptr<const File>> files_;
  mutable std::unordered_map<std::string, std::shared_ptr<const File>> by_inode_;
};

}  // namespace trel::web
