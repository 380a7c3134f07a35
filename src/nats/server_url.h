#pragma once
// The server list: parsing the comma-separated URL text and the pool of servers
// that the link tries in turn. Pure functions and value types; one thread at a
// time per object.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nats {

enum class Scheme { Nats, Tls, Ws, Wss };

struct ServerUrl {
  Scheme scheme = Scheme::Nats;
  std::string host;          // without brackets for IPv6
  int port = 4222;
  std::string user;          // from the URL's user information, percent-decoded
  std::string password;
  bool hasUser = false;      // user information present
  bool hasPassword = false;  // "user:" counts as a password (empty)
  std::string pathAndQuery;  // WebSocket request target; "/" when none
  bool implicit = false;     // learnt from a server's INFO, not from the list
  // For a server announced by IP address: the host name of the server that
  // announced it (or that server's own tlsName). Its TLS certificate is checked
  // against this name, which is also sent as SNI.
  std::string tlsName;

  bool isWebSocket() const { return scheme == Scheme::Ws || scheme == Scheme::Wss; }
  // The scheme itself demands TLS.
  bool demandsTls() const { return scheme == Scheme::Tls || scheme == Scheme::Wss; }
  // "host:port", with brackets for IPv6; the identity used to avoid duplicates.
  std::string hostPort() const;
  // The host is an IPv4 or IPv6 address, not a name.
  bool hostIsAddress() const;
};

std::string_view schemeName(Scheme scheme);

// Parses one entry. An entry without "://" is taken as "nats://<entry>"; a
// missing port becomes 4222 (80 for ws, 443 for wss); a missing host names the
// local host. Fails with a message naming the entry, its password masked.
[[nodiscard]] util::Result<ServerUrl> parseServerUrl(std::string_view text);

// Parses the whole list: entries separated by commas, blanks around them
// dropped, empty entries skipped; an empty list is the local host's port 4222.
// Refuses lists that mix WebSocket and other entries.
[[nodiscard]] util::Result<std::vector<ServerUrl>> parseServerList(std::string_view text);

}  // namespace nats
