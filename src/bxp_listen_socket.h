// BXPListenSocket: the UDP socket on which the discovery listener hears BXP datagrams sent to a
// multicast group. Construction opens it, sets its options, binds it to the group and port and
// joins the group on every IPv4 address of every interface; bind_interfaces renews those joins.
// It never sends and never receives by itself: the owner waits on and reads fd() directly.
//
// Threads: one owning thread uses an object from construction to destruction; get_interface_name
// is a pure function of its argument and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel {

// The option number that switches on, and the type that marks, the packet-information control
// message (8 on Linux).
inline constexpr int IP_PKTINFO_OPTION = 8;

// One control message of a received datagram: level, type and data bytes.
struct ControlMessage {
  int cmsg_level = 0;
  int cmsg_type = 0;
  std::vector<std::uint8_t> cmsg_data;
};

class BXPListenSocket {
 public:
  static constexpr std::string_view DESCRIPTION = " Socket class for listening on BXP streams.";

  // Opens an AF_INET UDP socket; sets IP_MULTICAST_TTL 32, IP_MULTICAST_LOOP 1, SO_REUSEADDR 1 and
  // the packet-information option 1, in that order; binds it to (group, port); runs
  // bind_interfaces. Throws trel::Error naming the failed step (the socket is closed again then).
  BXPListenSocket(std::string group, int port);
  // Closes the socket, which ends every membership.
  ~BXPListenSocket();
  BXPListenSocket(const BXPListenSocket&) = delete;
  BXPListenSocket& operator=(const BXPListenSocket&) = delete;

  // Joins the group on every IPv4 address of every interface, in the host's order; a join that
  // the system refuses (already a member, limit reached) is passed over silently. Throws
  // trel::Error when the interfaces cannot be listed.
  void bind_interfaces();

  // The name of the receiving interface told by the last packet-information message among
  // `ancdata` whose interface index names an interface; the empty text when none does.
  static std::string get_interface_name(const std::vector<ControlMessage>& ancdata);

  const std::string& group() const { return group_; }
  int port() const { return port_; }
  // The socket's descriptor, for the owner's readiness wait and receive.
  int fd() const { return socket_; }

 private:
  const std::string group_;  // dotted IPv4 multicast group
  const int port_;           // UDP port bound
  int socket_ = -1;          // owned; closed by the destructor
};

}  // namespace trel
