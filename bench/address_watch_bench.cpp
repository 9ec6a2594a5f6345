// The discovery listener's datagram rate: a loopback sender in a network namespace of its own sends
// discovery datagrams of 10000 distinct serials to the group at rising paced rates; for each rate
// the socket's drop counter (/proc/net/udp) tells whether the listener kept up. Prints each rate
// with its drops and the highest rate without drops. Run it as root (or where an unprivileged user
// namespace may be made): it never touches the host's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "address_watch_thread.h"
#include "cache_keeper_thread.h"
#include "common/log.h"
#include "platform/configs.h"
#include "support/netns.h"
#include "support/scratch.h"

namespace {

using namespace trel;
using Clock = std::chrono::steady_clock;

constexpr int kSerials = 10000;
constexpr int kDatagramsPerRate = 100000;

struct SocketCounters {
  unsigned long queued = 0;  // bytes waiting in the receive queue
  unsigned long drops = 0;
  bool found = false;
};

// The listener's socket in /proc/net/udp: local address 239.255.76.67:7671.
SocketCounters listener_counters() {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  SocketCounters out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode, ref, pointer, drops;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode >> ref >>
        pointer >> drops;
    if (local != "434CFFEF:1DF7") continue;
    out.queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.drops += std::stoul(drops);
    out.found = true;
  }
  return out;
}

std::vector<bxp::Bytes> datagrams() {
  std::vector<bxp::Bytes> out;
  for (int i = 0; i < kSerials; ++i) {
    bxp::BXP packet(bxp::BrixanaSerialNumber::from_u32(0x0C000000u + static_cast<std::uint32_t>(i)));
    out.push_back(packet.encode());
  }
  return out;
}

}  // namespace

int main() {
  if (std::string why = test::enter_private_network_namespace(); !why.empty()) {
    std::fprintf(stderr, "cannot enter a network namespace of its own: %s\n", why.c_str());
    return 1;
  }
  log::set_level("error");
  test::ScratchDir scratch;
  ::setenv("CACHED_DEVICE_DATA_DIR", scratch.path().c_str(), 1);
  (void)std::system("ip link set lo multicast on");
  auto keeper = std::make_shared<CacheKeeperThread>();
  configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, keeper);
  keeper->start();
  auto watcher = std::make_shared<AddressWatchThread>();
  watcher->start();
  while (!listener_counters().found) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loopback{};
  ::inet_aton("127.0.0.1", &loopback);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(7671);
  ::inet_aton("239.255.76.67", &group.sin_addr);
  const std::vector<bxp::Bytes> packets = datagrams();

  int best = 0;
  std::printf("%10s %12s %10s %10s\n", "rate/s", "achieved/s", "sent", "drops");
  for (int rate : {5000, 10000, 20000, 40000, 60000, 80000, 120000, 160000, 240000}) {
    const unsigned long drops_before = listener_counters().drops;
    const auto start = Clock::now();
    for (int i = 0; i < kDatagramsPerRate; ++i) {
      const auto due = start + std::chrono::nanoseconds(static_cast<long long>(i) * 1000000000LL / rate);
      while (Clock::now() < due) {
      }
      const bxp::Bytes& bytes = packets[static_cast<std::size_t>(i % kSerials)];
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (listener_counters().queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const unsigned long drops = listener_counters().drops - drops_before;
    std::printf("%10d %12.0f %10d %10lu\n", rate, kDatagramsPerRate / seconds, kDatagramsPerRate, drops);
    if (drops == 0) best = rate;
    if (drops > kDatagramsPerRate / 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("highest rate without drops at %d distinct serials: %d datagrams/s (table: %zu serials)\n", kSerials,
              best, AddressWatchThread::devices().copy().size());
  ::close(fd);
  std::fflush(stdout);
  std::_Exit(0);  // the listener has no stop; leave without tearing down its thread
}
