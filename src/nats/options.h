#pragma once
// Connection settings and the functions that set them. An Option is applied
// in order over the defaults, so later ones win.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nats/transport/cancel.h"
#include "nats/transport/dial.h"
#include "nats/transport/stream.h"
#include "util/error.h"

namespace nats {

// Replaceable pieces of the outside world, for tests. Empty members mean the
// real thing.
struct Hooks {
  std::function<util::Result<std::unique_ptr<transport::TcpStream>>(
      const std::string& host, int port, std::chrono::milliseconds timeout,
      const std::shared_ptr<transport::Canceller>& cancel)>
      dialTcp;
  std::function<util::Result<std::unique_ptr<transport::Stream>>(
      std::unique_ptr<transport::TcpStream>, const transport::TlsOptions&, transport::Clock::time_point deadline)>
      startTls;
  std::function<util::Result<std::unique_ptr<transport::Stream>>(
      std::unique_ptr<transport::Stream>, const transport::WebSocketOptions&, transport::Clock::time_point deadline)>
      startWebSocket;
  // Receives each report line, line feed included; default: written to fd 2.
  std::function<void(std::string_view line)> report;
  // Source of randomness for the server order and the reconnect jitter.
  std::function<std::uint64_t()> random;
  // Told of each reconnect pause (wait and jitter) before it starts.
  std::function<void(std::chrono::milliseconds pause)> onReconnectPause;
  // CA file for TLS verification; empty: the system's trusted roots.
  std::string caFile;
};

struct Options {
  std::string name;
  std::string user;
  std::string password;
  std::chrono::milliseconds reconnectWait{2000};
  std::chrono::milliseconds reconnectJitter{100};
  std::chrono::milliseconds reconnectJitterTls{1000};
  bool retryOnFailedConnect = false;
  int maxReconnect = 60;                   // attempts per server; -1: unlimited
  int reconnectBufSize = 8 * 1024 * 1024;  // bytes of publishes held while down; -1: none
  bool allowReconnect = true;
  std::chrono::milliseconds connectTimeout{2000};  // TCP connect, then again for the handshake
  std::chrono::milliseconds pingInterval{120000};
  int maxPingsOut = 2;
  int pendingMsgsLimit = 524288;
  std::int64_t pendingBytesLimit = 64 * 1024 * 1024;
  // Called once, on the report thread, when the link is closed for good.
  std::function<void()> closedHandler;
  Hooks hooks;
};

using Option = std::function<void(Options&)>;

Option withName(std::string name);
Option withUserInfo(std::string user, std::string password);
Option withReconnectWait(std::chrono::milliseconds wait);
Option withRetryOnFailedConnect(bool retry);
Option withMaxReconnects(int max);
Option withReconnectBufSize(int bytes);
Option withClosedHandler(std::function<void()> handler);
Option withPingInterval(std::chrono::milliseconds interval);
Option withMaxPingsOut(int max);
Option withPendingLimits(int messages, std::int64_t bytes);
Option withConnectTimeout(std::chrono::milliseconds timeout);
Option withAllowReconnect(bool allow);
Option withHooks(Hooks hooks);

}  // namespace nats
