/*
 * Builds the interface report by joining two kernel listings on the interface name: the addresses
 * are gathered once into a map, then the name list is walked and decides which interfaces appear
 * and in what order. Each record is filled step by step, and the helper methods read what earlier
 * steps put into it, so "name" and "ip_addr" must be set first. A failed listing throws Error and
 * ends the request, while a state file that cannot be opened only yields "unknown". The listings
 * are separate looks at the system, so an interface that comes or goes between them may lack its
 * addresses or be left out.
 */
#include "resources/link_report.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "address_watch_thread.h"
#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

namespace fs = std::filesystem;

// The addresses of one interface, each family's in the kernel's order.
struct Addresses {
  std::vector<std::string> ipv4;
  std::vector<std::string> link_layer;
};

// The host's interface names in the kernel's order.
std::vector<std::string> interface_names() {
  // The array must go back through if_freenameindex; the deleter does that even if building the
  // names throws.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(::if_nameindex(), &if_freenameindex);
  if (!list) throw Error(std::string("cannot list the network interfaces: ") + std::strerror(errno));
  std::vector<std::string> names;
  // The array has no count: it ends at an entry with index 0 and a null name.
  for (const struct if_nameindex* i = list.get(); i->if_index != 0 || i->if_name != nullptr; ++i)
    names.emplace_back(i->if_name);
  return names;
}

// Two lower-case hex digits a byte with colons between, so the bytes 0, 26, 255 give "00:1a:ff"; a
// length of 0 gives an empty text.
std::string link_layer_text(const sockaddr_ll& address) {
  std::string out;
  for (int i = 0; i < address.sll_halen; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", address.sll_addr[i]);
  return out;
}

// Every interface's addresses, from one look at the kernel's address list. An entry without an
// address contributes nothing.
std::map<std::string, Addresses> interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) throw Error(std::string("cannot read the interface addresses: ") + std::strerror(errno));
  // Ownership is taken only after the call has succeeded, as a failed call leaves no list to free.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::map<std::string, Addresses> out;
  // The list has an entry for each address, so one interface name can recur; its entries collect
  // under one key.
  for (const ifaddrs* a = list.get(); a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    // The family decides which structure the address may be read as. Other families, such as IPv6,
    // are passed over, and an interface that has nothing else gets no key in the map.
    if (a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out[a->ifa_name].ipv4.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // A length of 0 means no hardware address; skipping it keeps "mac_addr" out of the record
      // instead of adding an empty text. Loopback normally passes with its six zero bytes.
      if (ll->sll_halen > 0) out[a->ifa_name].link_layer.push_back(link_layer_text(*ll));
    }
  }
  return out;
}

bool path_exists(const fs::path& path) {
  // With the error_code overload a failed look-up, such as a denied one, counts as false instead
  // of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

Json get_doc() {
  Json record = doc::object_schema({{"name", "string"},
                                    {"ip_addr", "string"},
                                    {"mac_addr", "string"},
                                    {"link_local", "boolean"},
                                    {"link_status", "string"},
                                    {"virtual", "boolean"},
                                    {"devices", "array"}});
  Json schema = doc::envelope_schema("interfaces", {{"type", "array"}, {"items", std::move(record)}});
  schema["example"] = {{"interfaces", Json::array({{{"name", "lo"},
                                                    {"ip_addr", "127.0.0.1"},
                                                    {"mac_addr", "00:00:00:00:00:00"},
                                                    {"link_local", false},
                                                    {"link_status", "unknown"},
                                                    {"virtual", true},
                                                    {"devices", Json::array()}}})}};
  return doc::operation(NETWORK_INFORMATION_TAG, nullptr,
                        {{"200", doc::response("Network Interface List", std::move(schema))}});
}

}  // namespace

LinkReport::LinkReport() { handle(Verb::GET, &LinkReport::get, get_doc()); }

bool LinkReport::has_link_local_addr(const Json& record) const {
  auto it = record.find("ip_addr");
  // The prefix needs no closing dot: an octet is at most 255, so no longer number starts with 254.
  // A record without "ip_addr" gives false.
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>().starts_with(LINK_LOCAL_PREFIX);
}

bool LinkReport::is_virtual_interface(const Json& record) const {
  // at() throws when "name" is absent, unlike get_link_status, which answers "unknown" for that.
  const std::string name = record.at("name").get<std::string>();
  return path_exists("/sys/devices/virtual/net/" + name) || path_exists("/sys/devices/vif/" + name);
}

std::string LinkReport::get_link_status(const Json& record) const {
  auto it = record.find("name");
  if (it == record.end() || !it->is_string()) return std::string(UNKNOWN_LINK_STATUS);
  // The interface may have vanished since it was listed; the file then fails to open and the
  // status is "unknown".
  std::ifstream file("/sys/class/net/" + it->get<std::string>() + "/operstate");
  if (!file) return std::string(UNKNOWN_LINK_STATUS);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::string(UNKNOWN_LINK_STATUS);
  const char* blanks = " \t\n\r\f\v";
  const auto first = content.find_first_not_of(blanks);
  // A file of blanks alone gives an empty text, not "unknown".
  if (first == std::string::npos) return "";
  // For "up\n", first is 0 and the last non-blank is at 1, so 1 - 0 + 1 = 2 characters remain:
  // "up".
  return content.substr(first, content.find_last_not_of(blanks) - first + 1);
}

Json LinkReport::get_heard_devices(const Json& record) const {
  const std::string& name = record.at("name").get_ref<const std::string&>();
  Json serials = Json::array();
  // A fresh copy is taken for each interface. An entry holds one ifc, so a device that moves while
  // the report is being built can show up under two interfaces or under none.
  for (const auto& [serial, entry] : AddressWatchThread::devices().copy()) {
    if (entry.ifc == name) serials.push_back(serial);
  }
  return serials;
}

Reply LinkReport::get(const Call&) const {
  const std::map<std::string, Addresses> addresses = interface_addresses();
  Json interfaces = Json::array();
  for (const std::string& name : interface_names()) {
    Json record = {{"name", name}};
    if (auto it = addresses.find(name); it != addresses.end()) {
      if (!it->second.ipv4.empty()) record["ip_addr"] = it->second.ipv4.back();
      if (!it->second.link_layer.empty()) record["mac_addr"] = it->second.link_layer.back();
    }
    record["link_local"] = has_link_local_addr(record);
    record["link_status"] = get_link_status(record);
    record["virtual"] = is_virtual_interface(record);
    record["devices"] = get_heard_devices(record);
    interfaces.push_back(std::move(record));
  }
  return {envelope("interfaces", std::move(interfaces), LINK_REPORT_MESSAGE, kInformation), 200};
}

}  // namespace trel::resources
