// The service's NATS link: secure and WebSocket transports, bytes put in by
// someone on the path ahead of TLS, a refused subscription, and a link that
// the server closes for good.

#include <gtest/gtest.h>

#include <chrono>

#include "injecting_relay.h"
#include "payload.h"
#include "service_harness.h"
#include "support/net.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

void expectCheckInStored(ServiceHarness& h, const std::string& version) {
  h.publisher().publish("agents", "agent-hello",
                        MapPayload().text("agent_id", "agent-1").text("version", version).build());
  h.publisher().flush();
  EXPECT_EQ(h.waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'agent-1'", version), version)
      << h.serviceLog();
}

TEST(NatsLink, TlsServerVerifiedAgainstTheSystemRootsNamedBySslCertFile) {
  ServiceOptions options;
  options.nats.tls = true;
  options.natsUrl = [](testsupport::NatsServer& s) { return s.tlsUrl(); };
  ServiceHarness h(options);
  // SSL_CERT_FILE is how any OpenSSL program is pointed at another trust store.
  h.addServiceEnv("SSL_CERT_FILE=" + h.nats().certificates()->caFile);
  h.startService();
  expectCheckInStored(h, "tls-1");
}

TEST(NatsLink, UntrustedTlsCertificateIsAStartupFailure) {
  ServiceOptions options;
  options.nats.tls = true;
  options.natsUrl = [](testsupport::NatsServer& s) { return s.tlsUrl(); };
  options.logLevel = "info";
  ServiceHarness h(options);
  h.spawnService();
  // Every handshake fails verification; after the 10 s flush the last error is fatal.
  auto status = h.service().wait(30s);
  ASSERT_TRUE(status) << h.serviceLog();
  EXPECT_EQ(testsupport::exitCode(*status), 1);
  EXPECT_NE(h.serviceLog().find("level=fatal"), std::string::npos) << h.serviceLog();
  EXPECT_NE(h.serviceLog().find("certificate verify failed"), std::string::npos) << h.serviceLog();
}

// A relay in front of a TLS server puts, in the clear, a PONG and a message of
// its own right after the server's greeting on the service's second
// connection. Over tls://, and over nats:// to a server that demands TLS,
// neither may pass for the verified server's: that attempt fails, the link
// comes up on a later, clean connection, and only real reports are stored.
class NatsLinkInjection : public testing::TestWithParam<std::string> {};

TEST_P(NatsLinkInjection, BytesPutInTheClearAheadOfTheTlsUpgradeAreNeverTakenForTheServers) {
  int relayPort = 0;
  ServiceOptions options;
  options.nats.tls = true;
  options.agents = {"agent-1", "agent42"};
  options.natsUrl = [&](testsupport::NatsServer&) {
    return GetParam() + "://127.0.0.1:" + std::to_string(relayPort);
  };
  ServiceHarness h(options);
  h.addServiceEnv("SSL_CERT_FILE=" + h.nats().certificates()->caFile);
  const std::string forged = MapPayload().text("agent_id", "agent42").text("public_ip", "6.6.6.6").build();
  InjectingRelay relay(h.nats().port(), [&](int connection) {
    if (connection != 2) return std::string();
    return "PONG\r\nMSG agent42 1 agent-publicip " + std::to_string(forged.size()) + "\r\n" + forged + "\r\n";
  });
  relayPort = relay.port();
  h.startService();
  ASSERT_EQ(relay.connections(), 1);

  relay.cutAll();
  ASSERT_TRUE(testsupport::waitUntil([&] { return relay.injected() == 1; }, 15s)) << h.serviceLog();
  // Published again until stored: what is published while the link is down is lost.
  const std::string real = MapPayload().text("agent_id", "agent-1").text("public_ip", "192.0.2.7").build();
  const bool stored = testsupport::waitUntil(
      [&] {
        h.publisher().publish("agents", "agent-publicip", real);
        h.publisher().flush();
        return h.pg().sql("SELECT public_ip FROM agents_agent WHERE agent_id = 'agent-1'") == "192.0.2.7";
      },
      15s);
  EXPECT_TRUE(stored) << h.serviceLog();
  // Anything forged came ahead of the real report on its link, and is in by now.
  EXPECT_EQ(h.pg().sql("SELECT coalesce(public_ip, 'none') FROM agents_agent WHERE agent_id = 'agent42'"), "none");
  EXPECT_EQ(h.serviceLog().find("6.6.6.6"), std::string::npos) << h.serviceLog();
  EXPECT_GE(relay.connections(), 3);
  EXPECT_TRUE(h.service().running());
}

INSTANTIATE_TEST_SUITE_P(Schemes, NatsLinkInjection, testing::Values("tls", "nats"));

TEST(NatsLink, WebSocketListenerCarriesTheReports) {
  ServiceOptions options;
  options.nats.websocket = true;
  options.natsUrl = [](testsupport::NatsServer& s) { return s.wsUrl(); };
  ServiceHarness h(options);
  h.startService();
  expectCheckInStored(h, "ws-1");
}

TEST(NatsLink, RefusedSubscriptionEndsStartupWithStatusOne) {
  ServiceOptions options;
  options.logLevel = "info";
  options.nats.authorization =
      std::string("users = [ { user: ") + kNatsUser + ", password: \"" + kNatsKey +
      "\", permissions: { subscribe: { deny: [\"*\"] } } } ]";
  ServiceHarness h(options);
  h.spawnService();
  auto status = h.service().wait(20s);
  ASSERT_TRUE(status) << h.serviceLog();
  EXPECT_EQ(testsupport::exitCode(*status), 1);
  const std::string log = h.serviceLog();
  EXPECT_NE(log.find("level=fatal msg=\"nats: Permissions Violation for Subscription to \\\"*\\\""), std::string::npos)
      << log;
}

TEST(NatsLink, LinkClosedForGoodEndsTheProcessSoThatASupervisorRestartsIt) {
  ServiceOptions options;
  options.logLevel = "info";
  ServiceHarness h(options);
  h.startService();
  // Revoke the service's password: the server drops the link, and the reconnect is
  // refused with the same authorization error, which closes the link for good.
  testsupport::NatsServerOptions changed = h.nats().options();
  changed.password = "rotated-key";
  h.nats().reload(changed);
  auto status = h.service().wait(30s);
  ASSERT_TRUE(status) << h.serviceLog();
  EXPECT_EQ(testsupport::exitCode(*status), 1);
  const std::string log = h.serviceLog();
  EXPECT_NE(log.find("level=fatal msg=\"nats: Authorization Violation\""), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
