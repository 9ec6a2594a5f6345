/*
 * Fixes the folder's path and extension at construction, then hands every fd() caller the same
 * descriptor, which the object owns and closes.
 */
#include "models/network/internal/network_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/files.h"
#include "platform/configs.h"

namespace trel::models {

NetworkFolder::NetworkFolder() : path_(configs::TREL_NETWORK_DIR()), ext_(configs::TREL_NETWORK_EXT()) {}

int NetworkFolder::fd() const {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fd_ stays negative after a failed open, so a later call tries again.
    if (fd_ < 0) throw Error("cannot list " + path_ + ": " + files::errno_text());
  }
  return fd_;
}

NetworkFolder::~NetworkFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trel::models
