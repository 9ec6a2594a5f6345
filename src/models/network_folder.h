// NetworkFolder: the network directory open for one request (defined with the network model's
// registry, trel_networks.cpp). One object belongs to one thread at a time.
#pragma once

#include <string>

namespace trel::models {

// The network directory (TREL_NETWORK_DIR), open for one request: its scan and the status of its
// files are read relative to it, so a list of many networks walks the directory's path once.
class NetworkFolder {
 public:
  NetworkFolder();  // throws trel::Error when the directory cannot be opened
  ~NetworkFolder();
  NetworkFolder(const NetworkFolder&) = delete;
  NetworkFolder& operator=(const NetworkFolder&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The extension of the database files (TREL_NETWORK_EXT), read with the folder's path.
  const std::string& ext() const { return ext_; }

 private:
  std::string path_;
  std::string ext_;
  int fd_ = -1;
};

}  // namespace trel::models
