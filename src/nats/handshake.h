#pragma once
// One connection attempt: transport set-up (TCP, TLS, WebSocket), the INFO
// greeting, CONNECT and the first PING/PONG. Blocking; runs on the caller's
// thread and is bounded by the connect time-out twice over (TCP, then the
// rest of the handshake), or ended sooner by the settings' canceller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nats/options.h"
#include "nats/protocol.h"
#include "nats/server_url.h"
#include "nats/transport/cancel.h"
#include "nats/transport/stream.h"
#include "util/error.h"

namespace nats {

struct HandshakeSettings {
  std::string name;
  std::string user;       // from the options; the URL's user information wins
  std::string password;
  bool tlsRequired = false;  // sent in CONNECT: the list holds a TLS entry
  std::chrono::milliseconds connectTimeout{2000};
  // Ends an attempt in progress from another thread; none: it runs its course.
  std::shared_ptr<transport::Canceller> cancel;
};

struct Link {
  std::unique_ptr<transport::Stream> stream;
  ServerInfo info;
  std::string leftover;  // bytes that arrived after the PONG
  bool tls = false;
  std::string peerAddress;  // the address reached, as TcpStream::peerAddress gives it
};

struct HandshakeFailure {
  util::Error error;
  bool tcpFailed = false;     // no TCP connection was made
  std::optional<ServerErrorKind> serverError;  // set when the server answered "-ERR"
  std::uint64_t clientId = 0;  // from the greeting, when one was read
};

struct HandshakeOutcome {
  std::optional<Link> link;  // set on success
  HandshakeFailure failure;  // meaningful otherwise
};

// Fields of the CONNECT object for this server.
ConnectFields connectFieldsFor(const ServerUrl& url, const HandshakeSettings& settings, bool serverHeaders);

HandshakeOutcome handshake(const ServerUrl& url, const HandshakeSettings& settings, const Hooks& hooks);

}  // namespace nats
