#pragma once
// The listening socket of the HTTP server, made here rather than by the HTTP
// library so that the rules an operator relies on hold whatever it does: the
// system's own reason for a failure, no port sharing with a second process, and
// one socket for both address families on ":PORT".

#include "http/server.h"
#include "util/error.h"

namespace http::detail {

struct ListenSocket {
  int fd = -1;  // non-blocking, close-on-exec; the caller owns it
  int port = 0;
};

// Binds `address` (port 0: one the kernel picks) and listens with `backlog`.
// The error is name lookup's own text for a host that does not resolve, else
// strerror's for the first address that failed, e.g. "Address already in use".
[[nodiscard]] util::Result<ListenSocket> listenOn(const ListenAddress& address, int backlog);

}  // namespace http::detail
