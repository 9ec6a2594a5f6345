// The discovery listener on real multicast sockets inside the test binary's own network namespace:
// datagrams sent to the group over the loopback and, from a second namespace, over a veth pair
// that appears after the listener started; the heard-devices table, blanking, the filters, corrupt
// datagrams; and the virtual vendor/product value of the discovery items.
#include "address_watch_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_items.h"
#include "bxp_listen_socket.h"
#include "cache_keeper_thread.h"
#include "common/errors.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "outside/bxp/data_items/data_items.h"
#include "platform/configs.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel {
namespace {

using trel::test::eventually;

using bxp::BrixanaSerialNumber;
using bxp::BXP;
using bxp::BXPDataItem;
using bxp::Bytes;
using nlohmann::ordered_json;

constexpr const char* kGroup = "239.255.76.67";
constexpr int kPort = 7671;

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Result result = process::run(argv);
  ASSERT_EQ(result.exit_code, 0) << "ip " << args[0] << ": " << result.err;
}

BXPDataItem census(unsigned vid, unsigned pid) {
  BXPDataItem item(bxp::data_items::image_census_v2_class());
  item.set("vid", bxp::Value(static_cast<std::uint64_t>(vid)));
  item.set("pid", bxp::Value(static_cast<std::uint64_t>(pid)));
  return item;
}

BXPDataItem wired(std::uint64_t capabilities, Bytes payload) {
  BXPDataItem item(*bxp::data_items::WiredDiscoveryV1);
  item.set("hardware_version", bxp::Value(std::uint64_t{1}));
  item.set("server_instance", bxp::Value(BrixanaSerialNumber::from_u32(0xFE000001)));
  item.set("capabilities", bxp::Value(capabilities));
  item.set("payload", bxp::Value(std::move(payload)));
  return item;
}

Bytes datagram(std::uint32_t serial, std::vector<BXPDataItem> items = {}) {
  BXP packet(BrixanaSerialNumber::from_u32(serial));
  for (auto& item : items) packet.add_data_item(std::move(item));
  return packet.encode();
}

// The packet as the listener sees it: decoded from its bytes.
BXP received(std::uint32_t serial, std::vector<BXPDataItem> items) {
  const Bytes bytes = datagram(serial, std::move(items));
  return BXP::decode(bytes);
}

std::string serial_text(std::uint32_t serial) { return BrixanaSerialNumber::from_u32(serial).text(); }

// A UDP sender on `local_ip`, sending to the discovery group out of that address's interface.
class Sender {
 public:
  explicit Sender(const std::string& local_ip) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_aton(local_ip.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    in_addr interface = local.sin_addr;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    const int ttl = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~Sender() { ::close(fd_); }
  void send(const Bytes& bytes) const {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    ::inet_aton(kGroup, &group.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

 private:
  int fd_;
};

// One process-wide listener with short periods (1 s silence, 2 s blanking) and a cache keeper.
class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (watcher) return;
    // Set before any thread starts: the listener reads its settings at each use.
    static NoDestructor<test::ScratchDir> scratch;
    ::setenv("CACHED_DEVICE_DATA_DIR", scratch->path().c_str(), 1);
    ::setenv("ADDRESS_WATCH_REBIND_SECONDS", "1", 1);
    ::setenv("ADDRESS_WATCH_BLANK_SECONDS", "2", 1);
    ::setenv("MAX_HEARD_DEVICES", "50000", 1);
    ip({"link", "set", "lo", "multicast", "on"});
    keeper = std::make_shared<CacheKeeperThread>();
    configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, keeper);
    keeper->set_daemon(true);
    keeper->start();
    watcher = std::make_shared<AddressWatchThread>();
    watcher->set_daemon(true);
    watcher->start();
  }
  static std::optional<HeardDevice> entry(std::uint32_t serial) {
    return AddressWatchThread::devices().find(serial_text(serial));
  }
  // Sends `bytes` every 50 ms until `done` (the listener may still be joining).
  static bool send_until(const Sender& sender, const Bytes& bytes, const std::function<bool()>& done) {
    return eventually([&] {
      sender.send(bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return done();
    });
  }
  static inline std::shared_ptr<CacheKeeperThread> keeper;
  static inline std::shared_ptr<AddressWatchThread> watcher;
};

TEST_F(Listener, DatagramOnLoopbackIsRecordedWithInterfaceAddressAndPort) {
  Sender sender("127.0.0.1");
  ASSERT_TRUE(send_until(sender, datagram(0x0A000001), [] { return entry(0x0A000001).has_value(); }));
  const HeardDevice heard = *entry(0x0A000001);
  EXPECT_EQ(heard.ip, "127.0.0.1");
  EXPECT_EQ(heard.port, sender.port());
  EXPECT_EQ(heard.ifc, "lo");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(heard.time, now, 60.0);
}

TEST_F(Listener, CorruptDatagramIsPassedOverAndTheNextOneRecorded) {
  Sender sender("127.0.0.1");
  const std::uint64_t rejected = watcher->rejected_datagrams();
  const Bytes garbage = {'n', 'o', 't', ' ', 'B', 'X', 'P'};
  Bytes truncated = datagram(0x0A000003, {census(1, 2)});
  truncated.resize(truncated.size() - 1);
  // A WiredDiscoveryV1 item that promises vendor and product bytes but carries one byte.
  const Bytes short_payload = datagram(0x0A000004, {wired(WIRED_DISCOVERY_VIRTUAL_VID_PID_CAPABILITY, {0x12})});
  ASSERT_TRUE(send_until(sender, garbage, [&] { return watcher->rejected_datagrams() > rejected; }));
  sender.send(truncated);
  sender.send(short_payload);
  ASSERT_TRUE(send_until(sender, datagram(0x0A000002), [] { return entry(0x0A000002).has_value(); }));
  EXPECT_FALSE(entry(0x0A000003).has_value());
  EXPECT_FALSE(entry(0x0A000004).has_value());
  EXPECT_GE(watcher->rejected_datagrams(), rejected + 3);
  EXPECT_TRUE(watcher->is_alive());
}

TEST_F(Listener, InstanceIdsAndDevicesTheLookupNamesAreIgnored) {
  AddressWatchThread::zerk().ignore(0x0A000011, 0x1234);
  Sender sender("127.0.0.1");
  const Bytes instance_id = datagram(0xFE000011);
  const Bytes ignored = datagram(0x0A000011, {census(0x12, 0x34)});
  const Bytes other_vidpid = datagram(0x0A000012, {census(0x12, 0x35)});
  // Sent before the marker on the same socket, so handled before it.
  ASSERT_TRUE(eventually([&] {
    sender.send(instance_id);
    sender.send(ignored);
    sender.send(other_vidpid);
    sender.send(datagram(0x0A000013));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return entry(0x0A000013).has_value();
  }));
  EXPECT_FALSE(entry(0xFE000011).has_value());
  EXPECT_FALSE(entry(0x0A000011).has_value());
  EXPECT_TRUE(entry(0x0A000012).has_value());
}

TEST_F(Listener, SilentDeviceIsBlankedInTheTableAndInEveryCachingNetwork) {
  const std::uint32_t silent = 0x0A000021;
  keeper->push_data("net-a", serial_text(silent), ordered_json{{"ip", "10.9.9.9"}, {"x", 1}});
  Sender sender("127.0.0.1");
  ASSERT_TRUE(send_until(sender, datagram(silent), [&] {
    auto cached = keeper->get_cache_for_trelnet("net-a");
    return cached && (*cached)[serial_text(silent)]["ip"] == "127.0.0.1";
  }));
  // Another device keeps talking; the silent one is blanked after 2 s.
  ASSERT_TRUE(send_until(sender, datagram(0x0A000022), [&] { return entry(silent)->ip.empty(); }));
  const HeardDevice blanked = *entry(silent);
  EXPECT_EQ(blanked, (HeardDevice{.time = blanked.time, .ip = "", .port = std::nullopt, .ifc = ""}));
  EXPECT_EQ(to_json(blanked)["port"], "");
  ASSERT_TRUE(eventually([&] { return (*keeper->get_cache_for_trelnet("net-a"))[serial_text(silent)]["ip"] == ""; }));
  EXPECT_EQ((*keeper->get_cache_for_trelnet("net-a"))[serial_text(silent)]["x"], 1);
  // Heard again: a live entry again.
  ASSERT_TRUE(send_until(sender, datagram(silent), [&] { return entry(silent)->ip == "127.0.0.1"; }));
  EXPECT_EQ(entry(silent)->ifc, "lo");
}

TEST_F(Listener, AfterAFloodPastTheBoundANewDeviceIsHeard) {
  const std::size_t held = AddressWatchThread::devices().copy().size();
  test::ScopedEnv env("MAX_HEARD_DEVICES", std::to_string(held + 20));
  Sender sender("127.0.0.1");
  const std::uint64_t evicted = watcher->evicted_serials();
  // Made-up serials, five times the room left, then a marker that shows they were all handled.
  for (std::uint32_t i = 0; i < 100; ++i) sender.send(datagram(0x0B000000 + i));
  ASSERT_TRUE(send_until(sender, datagram(0x0B0000FF), [] { return entry(0x0B0000FF).has_value(); }));
  ASSERT_TRUE(send_until(sender, datagram(0x0A000031), [] { return entry(0x0A000031).has_value(); }));
  EXPECT_EQ(entry(0x0A000031)->ip, "127.0.0.1");
  EXPECT_LE(AddressWatchThread::devices().copy().size(), held + 20);
  EXPECT_GT(watcher->evicted_serials(), evicted);
  // The genuine device is what the link report and the pending-devices lists read.
  bool listed = false;
  for (const auto& [serial, heard] : AddressWatchThread::devices().copy()) listed |= serial == serial_text(0x0A000031);
  EXPECT_TRUE(listed);
}

// A veth pair whose far end lives in a second namespace (a child process): made after the
// listener started, so the listener joins it only when it renews its memberships.
TEST_F(Listener, InterfaceAddedAfterStartIsJoinedAndHeardFromAnotherNamespace) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const Bytes bytes = datagram(0x0A000031);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: a namespace of its own; it sends one datagram each time it reads a byte. Only
    // system calls here: another thread of the parent may have held a lock at the fork.
    char byte = 0;
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    (void)::write(from_child[1], "r", 1);
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(2);  // the veth end is configured
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x0A4D0002);  // 10.77.0.2
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ::_exit(3);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    group.sin_addr.s_addr = htonl(0xEFFF4C43);  // 239.255.76.67
    while (::read(to_child[0], &byte, 1) == 1) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char byte = 0;
  ASSERT_EQ(::read(from_child[0], &byte, 1), 1);
  ::close(from_child[0]);
  const std::string pid = std::to_string(child);
  ip({"link", "add", "wa", "type", "veth", "peer", "name", "wb", "netns", pid});
  ip({"addr", "add", "10.77.0.1/24", "dev", "wa"});
  ip({"link", "set", "wa", "up"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"addr", "add", "10.77.0.2/24", "dev", "wb"},
        std::vector<std::string>{"link", "set", "wb", "up"}, std::vector<std::string>{"link", "set", "lo", "up"}}) {
    std::vector<std::string> argv = {"nsenter", "-t", pid, "-n", "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(process::run(argv).exit_code, 0);
  }
  ASSERT_EQ(::write(to_child[1], "c", 1), 1);
  const bool heard = eventually([&] {
    (void)::write(to_child[1], "s", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto e = entry(0x0A000031);
    return e && e->ifc == "wa";
  });
  ::close(to_child[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(heard);
  EXPECT_EQ(entry(0x0A000031)->ip, "10.77.0.2");
  EXPECT_TRUE(entry(0x0A000031)->port.has_value());
}

// A listener whose socket fails twice: each failure is logged and the socket built again.
class FailingTwice : public AddressWatchThread {
 public:
  std::atomic<int> lives{0};

 protected:
  void data_generator() override {
    if (++lives <= 2) throw Error("the socket broke");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

TEST(ListenerSocketFailure, IsRebuiltAfterAPauseInsteadOfEndingTheListener) {
  auto listener = std::make_shared<FailingTwice>();
  listener->set_daemon(true);
  listener->start();
  ASSERT_TRUE(eventually([&] { return listener->lives.load() == 3; }));
  EXPECT_TRUE(listener->is_alive());
}

// The lookup is asked with the virtual vendor/product value of the first item that tells one.
TEST(VirtualVidPid, ComesFromTheFirstImageCensusElseFromWiredDiscovery) {
  constexpr std::uint64_t kVidPid = WIRED_DISCOVERY_VIRTUAL_VID_PID_CAPABILITY;
  constexpr std::uint64_t kDelay = WIRED_DISCOVERY_ANTENNA_DELAY_CAPABILITY;
  struct Case {
    const char* name;
    std::function<std::vector<BXPDataItem>()> items;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"no discovery items", [] { return std::vector<BXPDataItem>{}; }, 0},
      {"image census", [] { return std::vector{census(0x12, 0x34)}; }, 0x1234},
      {"first of two censuses",
       [] {
         return std::vector{census(0x12, 0x34), census(0x56, 0x78)};
       },
       0x1234},
      {"census wins over wired",
       [] {
         return std::vector{wired(kVidPid, {0xAB, 0xCD}), census(0x12, 0x34)};
       },
       0x1234},
      {"wired without bit 58", [] { return std::vector{wired(kDelay, {})}; }, 0},
      {"wired bit 58",
       [] {
         return std::vector{wired(kVidPid, {0x12, 0x34})};
       },
       0x1234},
      {"wired bits 58 and 63",
       [] {
         return std::vector{wired(kVidPid | kDelay, {0xAA, 0xBB, 0x12, 0x34})};
       },
       0x1234},
  };
  bxp::data_items::register_internal_data_items();
  bxp::data_items::register_public_data_items();
  for (const Case& c : cases) {
    EXPECT_EQ(AddressWatchThread::virtual_vidpid(received(0x0B000001, c.items())), c.expected) << c.name;
  }
  EXPECT_THROW(AddressWatchThread::virtual_vidpid(received(0x0B000001, {wired(kVidPid | kDelay, {1, 2, 3})})),
               DecodeError);
}

TEST(HeardDevicesTable, WhenFullANewSerialTakesThePlaceOfTheEntryWrittenLeastRecentlyBlankedFirst) {
  test::ScopedEnv env("MAX_HEARD_DEVICES", "4");
  HeardDevices table;
  auto live = [](double time) { return HeardDevice{.time = time, .ip = "10.0.0.1", .port = 1, .ifc = "lo"}; };
  const HeardDevice blank{.time = 9, .ip = "", .port = std::nullopt, .ifc = ""};
  using Step = std::tuple<std::string, HeardDevice, std::optional<std::string>>;  // serial, entry, evicted
  const std::vector<Step> steps = {
      {"S0", live(1), std::nullopt}, {"S1", live(2), std::nullopt}, {"S2", live(3), std::nullopt},
      {"S3", live(4), std::nullopt}, {"S0", live(5), std::nullopt},  // known: rewritten in place, now the most recent
      {"N1", live(6), "S1"},                                         // the least recently written live entry gives way
      {"S3", blank, std::nullopt},                                   // blanked
      {"N2", live(7), "S3"},                                         // a blanked entry goes first, though S2 is older
      {"N3", live(8), "S2"},         {"N3", blank, std::nullopt},   {"S0", blank, std::nullopt},
      {"N4", live(9), "N3"},  // the blanked entries by the time of their blanking
      {"N5", live(10), "S0"},
  };
  for (const auto& [serial, entry, evicted] : steps) EXPECT_EQ(table.store(serial, entry), evicted) << serial;
  std::vector<std::string> order;
  for (const auto& [serial, entry] : table.copy()) order.push_back(serial);
  EXPECT_EQ(order, (std::vector<std::string>{"N5", "N1", "N4", "N2"}));  // each in the place it took
  EXPECT_EQ(table.find("N4"), live(9));
  for (const char* gone : {"S0", "S1", "S2", "S3", "N3"}) EXPECT_FALSE(table.find(gone).has_value()) << gone;
  // A lower bound than the table holds: a new serial still replaces one, the table never grows.
  env.set("MAX_HEARD_DEVICES", "2");
  EXPECT_EQ(table.store("N6", live(11)), "N1");
  EXPECT_EQ(table.copy().size(), 4u);
}

TEST(ListenSocketInterfaceName, IsTheLastPacketInformationThatNamesAnInterface) {
  auto pktinfo = [](std::int32_t index) {
    std::vector<std::uint8_t> data(12, 0);
    std::memcpy(data.data(), &index, sizeof index);
    return ControlMessage{IPPROTO_IP, IP_PKTINFO_OPTION, data};
  };
  EXPECT_EQ(BXPListenSocket::get_interface_name({}), "");
  EXPECT_EQ(BXPListenSocket::get_interface_name({pktinfo(1)}), "lo");
  EXPECT_EQ(BXPListenSocket::get_interface_name({pktinfo(1), pktinfo(99999)}), "lo");
  EXPECT_EQ(BXPListenSocket::get_interface_name({ControlMessage{SOL_SOCKET, IP_PKTINFO_OPTION, pktinfo(1).cmsg_data}}),
            "");
}

}  // namespace
}  // namespace trel
