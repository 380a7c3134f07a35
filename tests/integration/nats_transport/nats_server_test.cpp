// The nats-server fixture itself, checked with plain sockets so that a fault in
// the transports cannot hide one in the fixture.

#include "support/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client with bounded reads, enough to speak a few protocol lines.
class RawClient {
 public:
  // A failed connect is remembered, not thrown, because one test expects the port to refuse.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The assertion makes this a void function. When it fails it leaves only send(), and the calling
  // test goes on.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

  // Reads until `needle` has arrived (returns everything read so far) or the time-out.
  std::optional<std::string> readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    // One deadline covers all rounds, so a server that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // buf_ is not emptied between calls. A needle that arrived with earlier data matches at once,
    // without touching the socket.
    while (buf_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A time-out (0) and a poll error (-1) both end as nullopt, and so does a closed connection
      // below. Callers cannot tell them apart.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return buf_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// An empty string stands for a refused connection as well as for a missing greeting, so the
// callers' check for "INFO {" fails in both cases.
std::string greeting(int port) {
  RawClient c(port);
  if (!c.connected()) return "";
  return c.readUntil("\r\n", 5s).value_or("");
}

TEST(NatsServerFixture, GreetsOnItsPortAndRestartsOnTheSamePort) {
  NatsServer server;
  int port = server.port();
  EXPECT_EQ(server.url(), "nats://127.0.0.1:" + std::to_string(port));
  std::string info = greeting(port);
  EXPECT_EQ(info.rfind("INFO {", 0), 0u) << info;
  EXPECT_NE(info.find("\"port\":" + std::to_string(port)), std::string::npos) << info;

  server.stop();
  EXPECT_FALSE(server.running());
  // Nothing may listen on the port after stop(), or the restart on the same port below would prove
  // nothing.
  EXPECT_FALSE(RawClient(port).connected());

  server.start();
  EXPECT_EQ(server.port(), port);
  // rfind with position 0 tests for a prefix: it yields 0 on a match and npos otherwise.
  EXPECT_EQ(greeting(port).rfind("INFO {", 0), 0u);
  // The log spans both runs.
  std::string log = server.logText();
  auto first = log.find("Server is ready");
  ASSERT_NE(first, std::string::npos) << log;
  // Starting one past the first hit finds the ready line of the second run.
  EXPECT_NE(log.find("Server is ready", first + 1), std::string::npos) << log;
}

TEST(NatsServerFixture, UserPasswordAuthAcceptsOnlyTheRightPassword) {
  NatsServerOptions o;
  o.user = "agent";
  o.password = "s3cret";
  NatsServer server(o);
  {
    RawClient c(server.port());
    auto info = c.readUntil("\r\n", 5s);
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("\"auth_required\":true"), std::string::npos) << *info;
    // verbose:false suppresses the +OK lines, so the PING behind CONNECT is what draws an answer:
    // PONG if the login is accepted, -ERR if not.
    c.send("CONNECT {\"verbose\":false,\"user\":\"agent\",\"pass\":\"wrong\"}\r\nPING\r\n");
    auto reply = c.readUntil("-ERR", 5s);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("Authorization Violation"), std::string::npos) << *reply;
  }
  RawClient c(server.port());
  ASSERT_TRUE(c.readUntil("\r\n", 5s));
  c.send("CONNECT {\"verbose\":false,\"user\":\"agent\",\"pass\":\"s3cret\"}\r\nPING\r\n");
  EXPECT_TRUE(c.readUntil("PONG\r\n", 5s));

  // A reload swaps the password without a restart.
  o.password = "other";
  server.reload(o);
  // Credentials are checked at CONNECT, so the new password needs a new connection to show its
  // effect.
  RawClient after(server.port());
  ASSERT_TRUE(after.readUntil("\r\n", 5s));
  after.send("CONNECT {\"verbose\":false,\"user\":\"agent\",\"pass\":\"other\"}\r\nPING\r\n");
  EXPECT_TRUE(after.readUntil("PONG\r\n", 5s));
}

TEST(NatsServerFixture, RawAuthorizationBlockCarriesPermissions) {
  NatsServerOptions o;
  // The user may subscribe to "allowed" alone, so the "*" requested below goes too far.
  o.authorization = R"(users = [ { user: "limited", password: "pw", permissions: { subscribe: "allowed" } } ])";
  NatsServer server(o);
  RawClient c(server.port());
  ASSERT_TRUE(c.readUntil("\r\n", 5s));
  c.send("CONNECT {\"verbose\":false,\"user\":\"limited\",\"pass\":\"pw\"}\r\nSUB * 1\r\nPING\r\n");
  // The server handles the lines of one connection in order. Once PONG is there, the refusal of
  // the SUB before it is in the buffer as well.
  auto reply = c.readUntil("PONG\r\n", 5s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("-ERR 'Permissions Violation for Subscription to \"*\"'"), std::string::npos) << *reply;
}

TEST(NatsServerFixture, TlsAndWebSocketListeners) {
  NatsServerOptions o;
  o.tls = true;
  o.websocket = true;
  NatsServer server(o);
  ASSERT_TRUE(server.certificates());
  // A TLS server still sends its INFO in clear text, which lets a plain socket read it.
  std::string info = greeting(server.port());
  EXPECT_NE(info.find("\"tls_required\":true"), std::string::npos) << info;
  EXPECT_EQ(server.wsUrl(), "ws://127.0.0.1:" + std::to_string(server.wsPort()));

  RawClient ws(server.wsPort());
  ASSERT_TRUE(ws.connected());
  ws.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto reply = ws.readUntil("\r\n\r\n", 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 101", 0), 0u) << *reply;
  // RFC 6455 derives this accept value from the Sec-WebSocket-Key in the request, so the two
  // strings must change together.
  EXPECT_NE(reply->find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << *reply;
}

TEST(NatsServerFixture, PausedServerAcceptsButStaysSilentUntilResumed) {
  NatsServer server;
  server.pause();
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());  // the kernel completes the handshake from the backlog
  // The time-out leaves the connection open, and the same client then receives the greeting after
  // resume().
  EXPECT_FALSE(c.readUntil("\r\n", 300ms));
  server.resume();
  EXPECT_TRUE(c.readUntil("INFO {", 5s));
}

TEST(NatsServerFixture, ThreeNodeClusterRoutesMessagesBetweenNodes) {
  auto nodes = startNatsCluster(3);
  ASSERT_EQ(nodes.size(), 3u);
  // Subscriber and publisher sit on different nodes, so the message has to cross a cluster route.
  RawClient sub(nodes[2]->port());
  ASSERT_TRUE(sub.readUntil("\r\n", 5s));
  sub.send("CONNECT {\"verbose\":false}\r\nSUB greet 1\r\nPING\r\n");
  // This PONG confirms the subscription on the subscriber's own node; the first node may not know
  // of it yet.
  ASSERT_TRUE(sub.readUntil("PONG\r\n", 5s));

  RawClient pub(nodes[0]->port());
  ASSERT_TRUE(pub.readUntil("\r\n", 5s));
  pub.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  ASSERT_TRUE(pub.readUntil("PONG\r\n", 5s));
  // Interest crosses the route asynchronously: publish until one arrives (bounded).
  bool got = false;
  // 50 tries of 100 ms each bound the wait to about 5 s. Messages published before the interest
  // arrives are dropped by the server, hence the repeats.
  for (int i = 0; i < 50 && !got; ++i) {
    pub.send("PUB greet 2\r\nhi\r\n");
    // In the MSG line, 1 is the subscription id from the SUB and 2 the payload length.
    got = sub.readUntil("MSG greet 1 2\r\nhi\r\n", 100ms).has_value();
  }
  EXPECT_TRUE(got);
}

TEST(NatsServerFixture, BadConfigurationThrowsWithTheServerLog) {
  NatsServerOptions o;
  o.extraConfig = "this_is_not { valid";
  try {
    NatsServer server(o);
    FAIL() << "started with a broken configuration";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("nats-server exited"), std::string::npos) << what;
    // The broken token can get into the exception only with the server's own output, so finding it
    // shows that the log was attached.
    EXPECT_NE(what.find("this_is_not"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace testsupport
