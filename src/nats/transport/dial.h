#pragma once
// Opening streams: TCP first, then optionally TLS over it, then optionally
// WebSocket over either. Each step takes ownership of the stream below it and
// returns the new top of the stack; on failure the stream below is closed.
// Error texts are the platform's own (strerror, getaddrinfo, OpenSSL).

#include <chrono>
#include <memory>
#include <string>

#include "nats/transport/stream.h"
#include "util/error.h"

namespace nats::transport {

// A plain TCP connection; kept as its own type because TLS starts from it.
class TcpStream : public Stream {
 public:
  virtual int fd() const = 0;
  // The address connected to, "127.0.0.1:4222" or "[::1]:4222".
  virtual std::string peerAddress() const = 0;
};

class Canceller;

// Resolves host (name, IPv4, or IPv6 without brackets), tries the addresses in
// random order, splitting `timeout` evenly among them. Sets TCP_NODELAY. With
// `cancel`, its cancel() ends the wait for the connection ("operation was
// canceled"), and closes the stream made (see cancel.h).
[[nodiscard]] util::Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, int port,
                                                              std::chrono::milliseconds timeout,
                                                              std::shared_ptr<Canceller> cancel = nullptr);

struct TlsOptions {
  std::string serverName;        // SNI and the name the certificate must be valid for
  bool requireTls12 = true;      // minimum protocol TLS 1.2 (always when the URL asked for TLS)
  std::string caFile;            // empty: OpenSSL's default verify paths (SSL_CERT_FILE honoured)
};

// Client handshake over tcp, verifying the server's chain and host name.
[[nodiscard]] util::Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<TcpStream> tcp,
                                                            const TlsOptions& options,
                                                            Clock::time_point deadline);

struct WebSocketOptions {
  std::string host;              // Host header (with ":port" when not the scheme's default)
  std::string pathAndQuery;      // request target, "/" when the URL has none
  bool secure = false;           // for the Origin/scheme details only; TLS is the stream below
};

// HTTP/1.1 upgrade, then binary frames: client frames masked; ping answered with
// pong, close answered and reported as end of stream, fragments reassembled.
[[nodiscard]] util::Result<std::unique_ptr<Stream>> startWebSocket(std::unique_ptr<Stream> inner,
                                                                  const WebSocketOptions& options,
                                                                  Clock::time_point deadline);

}  // namespace nats::transport
