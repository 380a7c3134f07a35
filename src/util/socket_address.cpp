/*
 * Asks the kernel for either end of a socket and turns the answer into numeric text and a
 * host-order port; also tells whether a host string is a numeric IP.
 */
#include "util/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace util {

std::optional<SocketAddress> socketAddress(int fd, bool peer) {
  // Large enough for either family, which is known only after the call and then picks the cast.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return SocketAddress{text, ntohs(a->sin_port), false};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(a->sin6_port), true};
  }
  return std::nullopt;
}

bool isIpAddress(const std::string& host) {
  // Sized for IPv6, the larger form; the parsed bytes are discarded.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace util
