// The service's NATS link: secure and WebSocket transports, a refused
// subscription, and a link that the server closes for good.

#include <gtest/gtest.h>

#include <chrono>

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
