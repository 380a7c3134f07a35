// Which layers a handshake puts over TCP, decided by the URL's scheme and the
// server's greeting.
#include "nats/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.h"

namespace {

using natsfake::Dialer;
using natsfake::Script;

TEST(NatsHandshake, LayersFollowTheSchemeAndTheGreeting) {
  struct Case {
    std::string url;
    std::string greeting;
    std::vector<std::string> layers;
    std::string error;  // empty: success
  };
  const std::string plain = R"(INFO {"server_id":"S"})";
  const std::string required = R"(INFO {"server_id":"S","tls_required":true})";
  const std::string available = R"(INFO {"server_id":"S","tls_available":true})";
  // The digit after a TLS name tells whether TLS 1.2 was required: 0 when a nats URL is upgraded
  // by the greeting, 1 for tls and wss. In the IPv6 row the TLS name drops the brackets, while the
  // WebSocket host keeps them with the port. A ws URL stays without TLS even if the greeting
  // requires it.
  const std::vector<Case> cases{
      {"nats://h:1", plain, {}, ""},
      {"nats://h:1", required, {"TLS h 0"}, ""},
      {"tls://h:1", required, {"TLS h 1"}, ""},
      {"tls://h:1", available, {"TLS h 1"}, ""},
      {"tls://h:1", plain, {}, "nats: secure connection not available"},
      {"ws://h:80", plain, {"WS h / 0"}, ""},
      {"ws://h:8080/p?q=1", required, {"WS h:8080 /p?q=1 0"}, ""},
      {"wss://h", plain, {"TLS h 1", "WS h / 1"}, ""},
      {"wss://[::1]:8443/x", plain, {"TLS ::1 1", "WS [::1]:8443 /x 1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.greeting);
    Dialer dialer;
    dialer.script = [&](const std::string&, int) {
      Script s;
      s.greeting = c.greeting;
      return s;
    };
    auto url = nats::parseServerUrl(c.url);
    ASSERT_TRUE(url);
    const nats::HandshakeOutcome out = nats::handshake(*url, nats::HandshakeSettings{}, dialer.hooks());
    // Compared before the outcome, so the failing row also shows that no layer was started.
    EXPECT_EQ(dialer.layers(), c.layers);
    if (c.error.empty()) {
      ASSERT_TRUE(out.link) << out.failure.error.message();
      // For "ws" rows the first layer begins with "WS", so the link must not claim TLS.
      EXPECT_EQ(out.link->tls, !c.layers.empty() && c.layers[0].rfind("TLS", 0) == 0);
    } else {
      ASSERT_FALSE(out.link);
      EXPECT_EQ(out.failure.error.message(), c.error);
      // The dial worked and the greeting was read, so this failure must stay distinct from a
      // refused connection.
      EXPECT_FALSE(out.failure.tcpFailed);
    }
  }
}

// Bytes that come in the clear with the INFO line of a link that turns to TLS
// (here a PONG, and a message for the subscription) are no server's: the
// attempt fails before TLS starts, and nothing of them reaches the link.
TEST(NatsHandshake, BytesAfterTheGreetingOfALinkThatTurnsToTlsFailTheAttempt) {
  const std::string injected = "\r\nPONG\r\nMSG agent42 1 agent-publicip 3\r\nabc";
  for (const char* url : {"tls://h:1", "nats://h:1"}) {
    SCOPED_TRACE(url);
    Dialer dialer;
    dialer.script = [&](const std::string&, int) {
      Script s;
      s.greeting = R"(INFO {"server_id":"S","tls_required":true})" + injected;
      return s;
    };
    auto parsed = nats::parseServerUrl(url);
    ASSERT_TRUE(parsed);
    const nats::HandshakeOutcome out = nats::handshake(*parsed, nats::HandshakeSettings{}, dialer.hooks());
    ASSERT_FALSE(out.link) << out.link->leftover;
    EXPECT_EQ(out.failure.error.message(), "nats: protocol error: data after INFO ahead of the TLS handshake");
    EXPECT_TRUE(dialer.layers().empty());
    EXPECT_EQ(dialer.pipe(0)->written(), "");
  }
}

TEST(NatsHandshake, KeepsBytesThatFollowThePong) {
  Dialer dialer;
  dialer.script = [](const std::string&, int) {
    Script s;
    // The dialer appends the last line end, so "PONG\r\nPING\r\n" is queued as one piece and one
    // read can take both. The handshake must hand on what follows its PONG, or the server's PING
    // would be lost.
    s.connectReply = "PONG\r\nPING";
    return s;
  };
  auto url = nats::parseServerUrl("nats://h:1");
  ASSERT_TRUE(url);
  nats::HandshakeSettings settings;
  settings.name = "n";
  const nats::HandshakeOutcome out = nats::handshake(*url, settings, dialer.hooks());
  ASSERT_TRUE(out.link) << out.failure.error.message();
  EXPECT_EQ(out.link->leftover, "PING\r\n");
  // The id comes from the default greeting of Script.
  EXPECT_EQ(out.link->info.clientId, 7u);
  EXPECT_EQ(dialer.pipe(0)->written(),
            "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":false,\"name\":\"n\",\"lang\":\"cpp\","
            "\"version\":\"1.0.0\",\"protocol\":1,\"echo\":true,\"headers\":true,\"no_responders\":true}\r\n"
            "PING\r\n");
}

TEST(NatsHandshake, RefusedTcpIsMarkedAsSuch) {
  Dialer dialer;
  dialer.script = [](const std::string&, int) {
    Script s;
    s.refuseTcp = true;
    return s;
  };
  auto url = nats::parseServerUrl("nats://h:1");
  ASSERT_TRUE(url);
  const nats::HandshakeOutcome out = nats::handshake(*url, nats::HandshakeSettings{}, dialer.hooks());
  ASSERT_FALSE(out.link);
  EXPECT_TRUE(out.failure.tcpFailed);
  // The dialer's own message comes through unchanged, without a "nats: " prefix.
  EXPECT_EQ(out.failure.error.message(), "dial tcp h:1: connection refused");
}

}  // namespace
