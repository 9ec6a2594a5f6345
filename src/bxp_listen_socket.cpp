/*
 * Opens one UDP socket for a multicast group and maps received control messages back to an
 * interface name. The constructor sets the options, binds and then joins; a failed step closes the
 * descriptor and throws. Joins are best effort per address, so construction can succeed with some
 * or all of them refused.
 */
#include "bxp_listen_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace trel {
namespace {

static_assert(IP_PKTINFO_OPTION == IP_PKTINFO, "the packet-information option number differs on this platform");

// Reads errno, so it must follow the failed system call before another call can overwrite the
// reason.
[[noreturn]] void fail(const std::string& step) {
  throw Error("BXP listen socket: " + step + ": " + std::strerror(errno));
}

void set_int_option(int fd, int level, int option, int value, const char* name) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) fail(std::string("setting ") + name);
}

}  // namespace

BXPListenSocket::BXPListenSocket(std::string group, int port) : group_(std::move(group)), port_(port) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket_ < 0) fail("opening the socket");
  // A destructor does not run for an object whose constructor threw, so the handler below has to
  // close the descriptor itself.
  try {
    set_int_option(socket_, IPPROTO_IP, IP_MULTICAST_TTL, 32, "IP_MULTICAST_TTL");
    set_int_option(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
    // Address reuse is looked at when binding, so it must be set before bind to have an effect.
    set_int_option(socket_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    set_int_option(socket_, IPPROTO_IP, IP_PKTINFO_OPTION, 1, "IP_PKTINFO");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (port_ < 0 || port_ > 65535) throw Error("BXP listen socket: port " + std::to_string(port_) + " out of range");
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::inet_aton(group_.c_str(), &address.sin_addr) == 0) throw Error("BXP listen socket: bad group " + group_);
    // On Linux, binding to the group address instead of the wildcard keeps out datagrams sent to
    // this port at other addresses.
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("binding to " + group_);
    bind_interfaces();
  } catch (...) {
    ::close(socket_);
    throw;
  }
}

BXPListenSocket::~BXPListenSocket() { ::close(socket_); }

void BXPListenSocket::bind_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) fail("listing the interfaces");
  in_addr group{};
  const bool group_ok = ::inet_aton(group_.c_str(), &group) != 0;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may list an interface with no address at all, so the null test must come before
    // the family is read.
    if (!group_ok || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    ip_mreq request{};
    request.imr_multiaddr = group;
    request.imr_interface = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    // A refused join (already a member through another address, limit reached) is expected.
    (void)::setsockopt(socket_, SOL_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  }
  ::freeifaddrs(list);
}

std::string BXPListenSocket::get_interface_name(const std::vector<ControlMessage>& ancdata) {
  std::string name;
  for (const ControlMessage& message : ancdata) {
    if (message.cmsg_level != IPPROTO_IP || message.cmsg_type != IP_PKTINFO_OPTION) continue;
    if (message.cmsg_data.size() < sizeof(std::int32_t)) continue;
    std::int32_t index = 0;
    // The interface index is the first field of the in_pktinfo structure. It is copied out because
    // the byte vector promises no structure type to cast to.
    std::memcpy(&index, message.cmsg_data.data(), sizeof index);
    char buffer[IF_NAMESIZE] = {};
    // An index of zero, or one whose interface has since gone, leaves a name found in an earlier
    // message standing.
    if (index > 0 && ::if_indextoname(static_cast<unsigned>(index), buffer)) name = buffer;
  }
  return name;
}

}  // namespace trel
