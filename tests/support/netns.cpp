/*
 * Moves the process into a new network namespace, where loopback starts down and has to be raised
 * by ioctl. A direct unshare is tried first; if it is refused, a user namespace is created along
 * with the network one and the caller's ids are mapped to 0 inside it.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace trel::test {
namespace {

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // Adds to the flags just read, so that the others keep their values.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string enter_private_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Kept because the second unshare overwrites errno, and the message reports both failures.
    int first = errno;
    // Without privileges a user namespace grants them inside; map ourselves to root there.
    uid_t uid = ::getuid();
    // Both ids are read before the unshare; afterwards they would show as the overflow id until
    // mapped.
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(first) +
             "; unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(errno);
    }
    // The kernel refuses an unprivileged gid_map write until setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into the new user namespace";
    }
  }
  return bring_loopback_up();
}

}  // namespace trel::test
