/*
 * Turns listen-address text into a host and port, and opens a listening TCP socket for such a
 * pair. An empty host carries the meaning "every local address" from the parser to listenOn. There
 * each candidate host is resolved and its addresses are tried in order until one binds and
 * listens; failures travel back as errno and end as an error text.
 */
#include "http/listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "util/socket_address.h"

namespace http {

util::Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return util::Error("missing ] after the IPv6 address");
    out.host = std::string(text.substr(1, close - 1));
    if (out.host.empty()) return util::Error("empty IPv6 address");
    if (close + 1 >= text.size() || text[close + 1] != ':') return util::Error("missing :PORT after ]");
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" yields the host "::1", which the check below refuses for
    // its colons; ":80" yields an empty host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return util::Error("missing :PORT (HOST:PORT, [IPv6]:PORT or :PORT)");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return util::Error("an IPv6 address goes in brackets: [ADDRESS]:PORT");
    port = text.substr(colon + 1);
  }
  if (out.host.find_first_of(" \t\r\n") != std::string::npos) return util::Error("blank in the host");
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit and reports overflow in ec, so the end check is what
  // refuses "80x". Port 0 is refused here, though listenOn accepts it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return util::Error("the port is not a number from 1 to 65535");
  }
  out.port = value;
  return out;
}

namespace detail {

namespace {

// One socket bound and listening on `addr`, or -1 with errno set.
int bindAndListen(const addrinfo& addr, bool dualStack, int backlog) {
  const int fd = ::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol);
  if (fd < 0) return -1;
  // Not SO_REUSEPORT: a second process on the same port must fail to start,
  // not share the port. SO_REUSEADDR lets a restart bind past TIME_WAIT.
  const int yes = 1;
  const int no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Must come before bind: the option cannot be changed on a bound socket.
  if (dualStack && addr.ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, addr.ai_addr, addr.ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    // close() may overwrite errno, which the caller reads as the reason.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

util::Result<ListenSocket> listenOn(const ListenAddress& address, int backlog) {
  const bool every = address.host.empty();
  // Every address: IPv6 with IPv4 mapped, or IPv4 alone where IPv6 is off.
  const std::vector<std::string> hosts = every ? std::vector<std::string>{"::", "0.0.0.0"}
                                               : std::vector<std::string>{address.host};
  const std::string port = std::to_string(address.port);
  int failure = 0;
  for (const std::string& host : hosts) {
    // The family stays unspecified, so a host name may give both IPv4 and IPv6 addresses.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | (every ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      if (!every) return util::Error(::gai_strerror(rc));
      failure = EAFNOSUPPORT;
      continue;
    }
    // The first address's reason counts: the others are fallbacks for it.
    failure = 0;
    int fd = -1;
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = bindAndListen(*a, every, backlog);
      if (fd < 0 && failure == 0) failure = errno;
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
      // Read back from the socket, since for port 0 only the kernel knows the number.
      const auto bound = util::socketAddress(fd, false);
      return ListenSocket{fd, bound ? bound->port : address.port};
    }
    if (failure != EAFNOSUPPORT && failure != EADDRNOTAVAIL) break;
  }
  return util::Error(failure != 0 ? std::strerror(failure) : "cannot listen");
}

}  // namespace detail
}  // namespace http
