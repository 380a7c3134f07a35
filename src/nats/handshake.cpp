/*
 * Turns a server URL and settings into either a ready Link or a failure record, in one blocking
 * pass. For WebSocket URLs, TLS and the upgrade come before the INFO line; otherwise INFO is read
 * in plain text and decides, together with the URL, whether TLS follows. One LineReader serves the
 * whole exchange, so bytes read ahead of need carry over from step to step and end up in the Link.
 * Ownership of the socket moves from layer to layer, and an early return closes nothing
 * explicitly: the owning pointers go out of scope.
 */
#include "nats/handshake.h"

#include <array>

#include "nats/transport/dial.h"

namespace nats {
namespace {

using transport::Clock;

// Checked only while no line feed is buffered, so a line may exceed this by up to one 4096-byte
// chunk.
constexpr std::size_t kMaxHandshakeLine = 1024 * 1024;

// Reads whole lines from a stream, keeping what follows them.
class LineReader {
 public:
  // Looks in the buffer before reading, so a line that came with an earlier one needs no read.
  // From "+OK\r\nPONG\r\nMSG" two calls give "+OK" and "PONG", and "MSG" stays buffered.
  util::Result<std::string> readLine(transport::Stream& stream) {
    while (true) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxHandshakeLine) return util::Error("nats: protocol error: handshake line too long");
      std::array<char, 4096> chunk;
      auto n = stream.read(chunk);
      if (!n) return n.error();
      if (*n == 0) return util::Error("nats: connection closed by server");
      buf_.append(chunk.data(), *n);
    }
  }
  std::string take() { return std::move(buf_); }
  // Bytes read past the last line handed out.
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Leaves link empty, which is how callers recognise a failure. Only a failed dial sets tcpFailed;
// Connection::reconnect then clears its last error instead of recording this one.
HandshakeOutcome failed(util::Error error, bool tcpFailed = false) {
  HandshakeOutcome out;
  out.failure.error = std::move(error);
  out.failure.tcpFailed = tcpFailed;
  return out;
}

// Brackets IPv6 literals and omits the scheme's default port: "::1" on 8443 gives "[::1]:8443",
// while a wss host on 443 stays bare.
std::string webSocketHost(const ServerUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  const int defaultPort = url.scheme == Scheme::Wss ? 443 : 80;
  if (url.port != defaultPort) host += ":" + std::to_string(url.port);
  return host;
}

}  // namespace

ConnectFields connectFieldsFor(const ServerUrl& url, const HandshakeSettings& settings, bool serverHeaders) {
  ConnectFields f;
  if (url.hasUser && !url.hasPassword) {
    f.authToken = url.user;
  } else if (url.hasUser) {
    f.user = url.user;
    f.password = url.password;
  } else {
    f.user = settings.user;
    f.password = settings.password;
  }
  f.tlsRequired = settings.tlsRequired;
  f.name = settings.name;
  f.headers = serverHeaders;
  return f;
}

HandshakeOutcome handshake(const ServerUrl& url, const HandshakeSettings& settings, const Hooks& hooks) {
  auto tcp = hooks.dialTcp ? hooks.dialTcp(url.host, url.port, settings.connectTimeout, settings.cancel)
                           : transport::dialTcp(url.host, url.port, settings.connectTimeout, settings.cancel);
  if (!tcp) return failed(tcp.error(), true);
  // Taken once the TCP connection stands and shared by all later steps, so a slow TLS handshake
  // leaves less time for the greeting.
  const Clock::time_point deadline = Clock::now() + settings.connectTimeout;
  const auto startTls = [&](std::unique_ptr<transport::TcpStream> s, bool required) {
    transport::TlsOptions tls;
    tls.serverName = url.tlsName.empty() ? url.host : url.tlsName;
    tls.requireTls12 = required;
    tls.caFile = hooks.caFile;
    return hooks.startTls ? hooks.startTls(std::move(s), tls, deadline)
                          : transport::startTls(std::move(s), tls, deadline);
  };

  std::unique_ptr<transport::TcpStream> plain = std::move(*tcp);
  // Read now because plain is moved into the next layer below.
  std::string peerAddress = plain->peerAddress();
  std::unique_ptr<transport::Stream> stream;
  bool usedTls = false;
  if (url.isWebSocket()) {
    std::unique_ptr<transport::Stream> below;
    if (url.scheme == Scheme::Wss) {
      auto secured = startTls(std::move(plain), true);
      if (!secured) return failed(secured.error());
      below = std::move(*secured);
      usedTls = true;
    } else {
      below = std::move(plain);
    }
    transport::WebSocketOptions ws;
    ws.host = webSocketHost(url);
    ws.pathAndQuery = url.pathAndQuery;
    ws.secure = url.scheme == Scheme::Wss;
    auto upgraded = hooks.startWebSocket ? hooks.startWebSocket(std::move(below), ws, deadline)
                                         : transport::startWebSocket(std::move(below), ws, deadline);
    if (!upgraded) return failed(upgraded.error());
    stream = std::move(*upgraded);
  }

  LineReader reader;
  // Refers to the object, not the pointer, so a plain stream moved into stream later keeps the
  // deadline set here.
  transport::Stream& greeter = stream ? *stream : static_cast<transport::Stream&>(*plain);
  greeter.setReadDeadline(deadline);
  auto infoLine = reader.readLine(greeter);
  if (!infoLine) return failed(infoLine.error());
  const std::string_view line = *infoLine;
  // The length test comes first because line[4] and substr(5) rely on it.
  if (line.size() < 5 || line.substr(0, 4) != "INFO" || (line[4] != ' ' && line[4] != '\t')) {
    return failed(util::Error("nats: protocol exception, INFO not received"));
  }
  auto info = parseServerInfo(line.substr(5));
  if (!info) return failed(info.error());
  // From here on a failure still tells which client id the greeting gave.
  const auto failedAfterGreeting = [&](util::Error error) {
    HandshakeOutcome out = failed(std::move(error));
    out.failure.clientId = info->clientId;
    return out;
  };

  if (!stream) {
    const bool wanted = url.demandsTls() || info->tlsRequired;
    // Fails before CONNECT is written, so credentials never travel in plain text when the URL
    // demands TLS.
    if (url.demandsTls() && !info->tlsRequired && !info->tlsAvailable) {
      return failedAfterGreeting(util::Error("nats: secure connection not available"));
    }
    if (wanted) {
      // A server that is to speak TLS sends nothing after its INFO line until
      // it has our hello: whatever came with the line was put in by someone on
      // the path, and must never pass for what the verified server said. From
      // here on, only the TLS stream is read.
      if (reader.buffered() != 0) {
        return failedAfterGreeting(util::Error("nats: protocol error: data after INFO ahead of the TLS handshake"));
      }
      // TLS wanted by the server alone passes false here, leaving requireTls12 unset.
      auto secured = startTls(std::move(plain), url.demandsTls());
      if (!secured) return failedAfterGreeting(secured.error());
      stream = std::move(*secured);
      // The TLS stream is a new object and needs its own read deadline.
      stream->setReadDeadline(deadline);
      usedTls = true;
    } else {
      stream = std::move(plain);
    }
  }

  std::string hello = "CONNECT ";
  hello += connectJson(connectFieldsFor(url, settings, info->headers));
  // The PING forces a reply: a server that accepts CONNECT may otherwise stay silent, and PONG
  // shows that it was processed.
  hello += "\r\nPING\r\n";
  if (auto err = stream->write(hello); err) return failedAfterGreeting(err);

  auto answer = reader.readLine(*stream);
  while (answer && *answer == "+OK") answer = reader.readLine(*stream);
  if (!answer) return failedAfterGreeting(answer.error());
  // The classified kind lets reconnect() tell authorization errors, which it gives up on when
  // repeated, from others.
  if (answer->substr(0, 4) == "-ERR") {
    const std::string text = normalizeServerError(*answer);
    HandshakeOutcome out = failedAfterGreeting(util::Error("nats: " + text));
    out.failure.serverError = classifyServerError(text);
    return out;
  }
  if (*answer != "PONG") return failedAfterGreeting(util::Error("nats: expected 'PONG', got '" + *answer + "'"));

  // Without this, reads on the established link would still be bound by the handshake's deadline.
  stream->setReadDeadline(std::nullopt);
  HandshakeOutcome out;
  out.link = Link{std::move(stream), std::move(*info), reader.take(), usedTls, std::move(peerAddress)};
  return out;
}

}  // namespace nats
