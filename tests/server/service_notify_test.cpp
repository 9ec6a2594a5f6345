// The server binary's notices to a service manager: "READY=1" once its socket takes connections,
// "STOPPING=1" once SIGTERM has begun the graceful stop, each a datagram to the socket that
// NOTIFY_SOCKET names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/process.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {
namespace {

// A datagram socket bound to a path, as a service manager listens for notices.
class NoticeSocket {
 public:
  explicit NoticeSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
    timeval limit{60, 0};  // a liveness bound, not a timing
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NoticeSocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next notice, or "" when none came within the bound.
  std::string next() const {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceNotifyTest, ReadyOnceListeningAndStoppingAtSigterm) {
  shared_redis();
  NetworkDirs networks;
  ScratchDir dir;
  NoticeSocket notices(dir.path() + "/notify");
  const int port = free_port();
  process::Options options;
  options.die_with_parent = true;
  options.capture_output = false;
  options.env = {{"NOTIFY_SOCKET", notices.path()}, {"CACHED_DEVICE_DATA_DIR", dir.sub("cache")}};
  process::Child child = process::spawn({built_program("trel-backend"), "--bind", "127.0.0.1:" + std::to_string(port)},
                                        options);

  EXPECT_EQ(notices.next(), "READY=1");
  EXPECT_TRUE(can_connect(port)) << "ready was sent before the socket took connections";
  // A request answered: the server runs, and with it its handling of SIGTERM.
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/trelnets"));

  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(notices.next(), "STOPPING=1");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace trel::test
