#pragma once
// IP addresses of sockets and in host names, for the libraries that speak TCP.
// Pure functions; safe for concurrent use.

#include <optional>
#include <string>

namespace util {

struct SocketAddress {
  std::string ip;  // numeric, without brackets
  int port = 0;
  bool v6 = false;
};

// The address of the socket's own end, or of its peer's; none when it has none
// (not an IP socket, not connected, or closed).
std::optional<SocketAddress> socketAddress(int fd, bool peer);

// A numeric IPv4 or IPv6 address, not a name to look up.
bool isIpAddress(const std::string& host);

}  // namespace util
