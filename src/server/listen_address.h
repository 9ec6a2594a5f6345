// The listen address of the server binary's --bind: HOST:PORT, where HOST is a host name (resolved
// once, here), an IPv4 address or an IPv6 address in brackets, and PORT a decimal number from 1 to
// 65535, or 0 for any free port.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace trel::web {

struct ListenAddress {
  std::string host;  // a numeric address: the given one, or the first that the host name resolved to
  int port = 0;
};

// A --bind text that cannot be listened on; the message names the part that is wrong.
class BadListenAddress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `text`; throws BadListenAddress naming the bad part.
ListenAddress parse_listen_address(std::string_view text);

// `host`:`port` as a client writes it: an IPv6 address in brackets.
std::string address_text(const std::string& host, int port);

}  // namespace trel::web
