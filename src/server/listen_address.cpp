/*
 * Turns the text of a listen address into a numeric host and a port, and writes such a pair back
 * as text. parse_listen_address() tells a bracketed IPv6 address, an IPv4 address and a host name
 * apart, in that order, and looks only a host name up. Whatever is malformed ends in refuse(),
 * whose exception carries the message, so a returned address has passed each check on its way.
 */
#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace trel::web {
namespace {

// Being noreturn, it lets a function end in a refusal without a return value, as resolved() does.
[[noreturn]] void refuse(const std::string& why) { throw BadListenAddress(why); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

int port_of(std::string_view text) {
  if (text.empty()) refuse("the port is missing (HOST:PORT)");
  // Digits alone: no sign, no blanks, no suffix; at most five of them, whatever the zeros ahead.
  const bool digits = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    refuse("the port " + quoted(text) + " is not a number from 1 to 65535 (or 0 for any free port)");
  }
  // The value is at most 65535 here, so the narrowing to int loses nothing.
  return static_cast<int>(value);
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The text is bare, without brackets; inet_pton takes no zone suffix, so "fe80::1%eth0" is
// refused.
bool is_ipv6(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, 253 at most in all.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // The loop runs one step past the last character so that the end closes the last label just as a
  // dot does. An empty label fails, so "a..b" and "a." are both refused; testing label == 0 first
  // also keeps host[i - 1] from reading before the text.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const unsigned char c = host[i];
    if (!std::isalnum(c) && c != '-') return false;
    ++label;
  }
  return true;
}

// The first address that `name` resolves to, as numeric text.
std::string resolved(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type asked for, or the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); status != 0) {
    refuse("the host " + quoted(name) + " cannot be resolved: " + ::gai_strerror(status));
  }
  // Owns the list from here on, so it is freed both on the return and when the last refusal
  // throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  for (const addrinfo* at = found; at; at = at->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      return text;
    }
  }
  refuse("the host " + quoted(name) + " resolves to no address");
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) refuse("the IPv6 address has no closing \"]\"");
    // In "[::1]:8000" the bracket closes at 4: the host is the 3 characters from 1, and the port
    // starts at 6.
    out.host = std::string(text.substr(1, close - 1));
    if (!is_ipv6(out.host)) refuse("the host " + quoted(out.host) + " is not an IPv6 address");
    if (close + 1 >= text.size() || text[close + 1] != ':') refuse("no \":PORT\" follows the IPv6 address");
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so "::1:8000" gives the host "::1", which still holds a
    // colon and is refused with the hint about brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) refuse("it is not HOST:PORT");
    const std::string host(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.empty()) refuse("the host is missing (HOST:PORT)");
    if (host.find(':') != std::string::npos) {
      refuse("the host " + quoted(host) +
             " is not a host name or IPv4 address (an IPv6 address is written in "
             "brackets: [ADDRESS]:PORT)");
    }
    const bool dotted_digits = std::all_of(host.begin(), host.end(),
                                           [](unsigned char c) { return std::isdigit(c) || c == '.'; });
    if (is_ipv4(host)) {
      out.host = host;
    } else if (dotted_digits) {
      refuse("the host " + quoted(host) + " is not an IPv4 address");
    } else if (!is_host_name(host)) {
      refuse("the host " + quoted(host) + " is not a host name");
    } else {
      out.port = port_of(port);  // a bad port is named before a name is looked up
      out.host = resolved(host);
      return out;
    }
  }
  out.port = port_of(port);
  return out;
}

std::string address_text(const std::string& host, int port) {
  // A host name or IPv4 address holds no colon, so one colon is enough to tell IPv6: "::1" and 80
  // give "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace trel::web
