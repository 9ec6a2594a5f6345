// resources.link_report: the report of the host's network interfaces ("/link-report", GET): for each
// interface, in the kernel's order, its name, last IPv4 address, last link-layer address, whether
// that IPv4 address is link-local, its operational state, whether it is virtual, and the serial
// numbers of the devices last heard on it. Names no network and records no notification.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view NETWORK_INFORMATION_TAG = "Network Information";
inline constexpr std::string_view LINK_REPORT_MESSAGE = "Retrieved network interfaces";
// The link status of an interface whose state file cannot be read.
inline constexpr std::string_view UNKNOWN_LINK_STATUS = "unknown";

class LinkReport : public BackendResource {
 public:
  // The opening of a link-local IPv4 address.
  static constexpr std::string_view LINK_LOCAL_PREFIX = "169.254";

  LinkReport();
  bool uses_network_database() const override { return false; }

  // Each of the four takes an interface record (with "name" and, where found, "ip_addr").
  // True when "ip_addr" is present and begins with LINK_LOCAL_PREFIX.
  bool has_link_local_addr(const Json& record) const;
  // True when the kernel lists the interface as virtual ("/sys/devices/virtual/net/<name>" or
  // "/sys/devices/vif/<name>" exists).
  bool is_virtual_interface(const Json& record) const;
  // The content of "/sys/class/net/<name>/operstate" without surrounding white space, or
  // UNKNOWN_LINK_STATUS when it cannot be read.
  std::string get_link_status(const Json& record) const;
  // The serial numbers of the heard devices whose latest datagram arrived on the interface, in
  // the order in which they were first heard.
  Json get_heard_devices(const Json& record) const;

  // {"interfaces": [record...], "message", "classification"} with 200.
  Reply get(const Call& call) const;
};

}  // namespace trel::resources
