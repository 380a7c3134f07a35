// The service and its NATS link: the server restarted while reports flow, and
// the node in use of a cluster killed, in the clear and over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "service_harness.h"
#include "support/nats_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

// Publishes numbered check-ins of agent-1 (the number as its version) until
// destroyed. The C client reconnects by itself and buffers meanwhile.
class CheckInFlow {
 public:
  // caFile: speak TLS, trusting this CA.
  explicit CheckInFlow(const std::string& url, const std::string& caFile = "")
      : publisher_(url, e2e::kNatsUser, e2e::kNatsKey, caFile) {
    thread_ = std::thread([this] {
      for (long i = 1; running_; ++i) {
        try {
          publisher_.publish("agents", "agent-hello", checkIn("agent-1", std::to_string(i)));
          sent_ = i;
          if (i % 10 == 0) publisher_.flush();
        } catch (const std::exception&) {
          // The publisher's own server is the one restarting: try again.
        }
        std::this_thread::sleep_for(2ms);  // pacing, not synchronisation
      }
    });
  }
  ~CheckInFlow() {
    running_ = false;
    thread_.join();
  }
  long sent() const { return sent_; }

 private:
  e2e::Publisher publisher_;
  std::atomic<bool> running_{true};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

long storedVersion(e2e::ServiceHarness& h) {
  const std::string v = h.pg().sql("SELECT version FROM agents_agent WHERE agent_id = 'agent-1'");
  return v.empty() ? 0 : std::stol(v);
}

// True once a check-in sent after `mark` is stored.
bool storesAfter(e2e::ServiceHarness& h, long mark, std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return storedVersion(h) > mark; }, timeout);
}

// A cluster node with the service's user, routed to the other nodes' cluster ports.
testsupport::NatsServerOptions clusterNode(const std::string& name, int clusterPort, std::vector<int> routes) {
  testsupport::NatsServerOptions o;
  o.user = e2e::kNatsUser;
  o.password = e2e::kNatsKey;
  o.cluster = true;
  o.clusterPort = clusterPort;
  o.routes = std::move(routes);
  o.serverName = name;
  return o;
}

TEST(NatsOutage, RestartedServerIsRejoinedAndReportsAreStoredAgain) {
  e2e::ServiceHarness h;
  h.startService();
  CheckInFlow flow(h.nats().url());
  ASSERT_TRUE(storesAfter(h, 0, 10s)) << h.serviceLog();

  h.nats().stop();
  const long mark = flow.sent();
  h.nats().start();
  // Reconnect pause 2 s plus jitter, then the subscription is renewed.
  EXPECT_TRUE(storesAfter(h, mark, 20s)) << "stored " << storedVersion(h) << ", mark " << mark << "\n" << h.serviceLog();
  EXPECT_TRUE(h.service().running());
  EXPECT_EQ(h.serviceLog().find("level=fatal"), std::string::npos) << h.serviceLog();
}

TEST(NatsCluster, KilledNodeInUseIsLeftForAnAnnouncedNode) {
  // The harness's server is node a; the service's list names only it, so
  // nodes b and c are known to the service only from a's INFO lines.
  const int clusterA = testsupport::freePort(), clusterB = testsupport::freePort(), clusterC = testsupport::freePort();
  e2e::ServiceOptions options;
  options.nats = clusterNode("a", clusterA, {clusterB, clusterC});
  e2e::ServiceHarness h(options);
  testsupport::NatsServer b(clusterNode("b", clusterB, {clusterA, clusterC}));
  testsupport::NatsServer c(clusterNode("c", clusterC, {clusterA, clusterB}));
  for (auto* s : {&h.nats(), &b, &c}) ASSERT_TRUE(s->waitForRoutes(2, 15s)) << s->logText();

  h.startService();
  // Reports enter the cluster at b, which stays up throughout.
  CheckInFlow flow(b.url());
  ASSERT_TRUE(storesAfter(h, 0, 10s)) << h.serviceLog();

  // Taken once a is gone: a later check-in can only come through b or c.
  h.nats().stop();
  const long mark = flow.sent();
  EXPECT_TRUE(storesAfter(h, mark, 20s)) << "stored " << storedVersion(h) << ", mark " << mark << "\n"
                                         << h.serviceLog();
  EXPECT_TRUE(h.service().running());
}

// The nodes announce themselves by address, but their certificates name only
// localhost: b, learnt from a's INFO, is checked under the name a was reached by.
TEST(NatsCluster, TlsNodeAnnouncedByAddressIsReachedUnderTheConfiguredHostName) {
  testsupport::TempDir dir;
  const auto ca = testsupport::makeTestCa(dir, "cluster");
  auto tlsNode = [&](const std::string& name, int clusterPort, int route) {
    testsupport::NatsServerOptions o = clusterNode(name, clusterPort, {route});
    o.tls = true;
    o.certificates = testsupport::issueServerCertificate(ca, dir, name, {"DNS:localhost"});
    return o;
  };
  const int clusterA = testsupport::freePort(), clusterB = testsupport::freePort();
  e2e::ServiceOptions options;
  options.nats = tlsNode("a", clusterA, clusterB);
  // The C client checks the name too, so the publishers also go by localhost.
  const auto byName = [](const testsupport::NatsServer& s) { return "tls://localhost:" + std::to_string(s.port()); };
  options.natsUrl = byName;
  options.publisherUrl = byName;
  options.serviceEnv = {"SSL_CERT_FILE=" + ca.caFile};
  e2e::ServiceHarness h(options);
  testsupport::NatsServer b(tlsNode("b", clusterB, clusterA));
  for (auto* s : {&h.nats(), &b}) ASSERT_TRUE(s->waitForRoutes(1, 15s)) << s->logText();

  h.startService();
  CheckInFlow flow(byName(b), ca.caFile);
  ASSERT_TRUE(storesAfter(h, 0, 10s)) << h.serviceLog();

  h.nats().stop();
  const long mark = flow.sent();
  // b was never dialled, so it is tried at once; a refused b is retried every
  // 2 s or so and never passes, so the bound is only for a slow machine.
  EXPECT_TRUE(storesAfter(h, mark, 10s)) << "stored " << storedVersion(h) << ", mark " << mark << "\n"
                                         << h.serviceLog();
  EXPECT_TRUE(h.service().running());
}

}  // namespace
}  // namespace reliability
