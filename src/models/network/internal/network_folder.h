// NetworkFolder: the network directory open for one request. For the network model's own files
// only (its registry and the network list). One object belongs to one thread at a time.
#pragma once

#include <string>

namespace trel::models {

// The network directory (TREL_NETWORK_DIR), open for one request: its scan and the status of its
// files are read relative to it, so a list of many networks walks the directory's path once. It is
// opened at the first fd(), so a request that needs only the folder's status by path (a kept list)
// opens nothing.
class NetworkFolder {
 public:
  NetworkFolder();
  ~NetworkFolder();
  NetworkFolder(const NetworkFolder&) = delete;
  NetworkFolder& operator=(const NetworkFolder&) = delete;
  // The open directory; throws trel::Error when it cannot be opened.
  int fd() const;
  const std::string& path() const { return path_; }
  // The extension of the database files (TREL_NETWORK_EXT), read with the folder's path.
  const std::string& ext() const { return ext_; }

 private:
  std::string path_;
  std::string ext_;
  mutable int fd_ = -1;
};

}  // namespace trel::models
