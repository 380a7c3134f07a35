// The service and its database: an outage while reports flow, and a
// transaction-pooling connection pooler in front of the server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "reliability_support.h"
#include "service_harness.h"
#include "support/net.h"
#include "support/pgbouncer.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> agentIds(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("agent-" + std::to_string(i));
  return ids;
}

TEST(DatabaseOutage, EveryFailedStatementIsLoggedAndAfterTheRestartStatementsSucceedWithAtMostTwoFree) {
  constexpr int kAgents = 200;
  e2e::ServiceOptions options;
  options.agents = agentIds(kAgents);
  e2e::ServiceHarness h(options);
  h.startService();
  countRowUpdates(h);

  // Check-ins flow from their own connection while the database goes away.
  std::atomic<bool> flowing{true};
  std::atomic<long> published{0};
  e2e::Publisher flowPublisher(h.nats().url());
  std::thread flow([&] {
    for (long i = 0; flowing; ++i) {
      flowPublisher.publish("agents", "agent-hello", checkIn("agent-" + std::to_string(i % kAgents), "v" + std::to_string(i)));
      published = i + 1;
      if (i % 20 == 19) {
        flowPublisher.flush();
        std::this_thread::sleep_for(5ms);  // pacing, not synchronisation
      }
    }
    flowPublisher.flush();
  });
  const bool someStored = testsupport::waitUntil([&] { return rowUpdates(h) >= 50; }, 10s);
  h.pg().stop();
  const bool someFailed = testsupport::waitUntil([&] { return countOf(h.serviceLog(), "level=error") >= 50; }, 20s);
  flowing = false;
  flow.join();
  ASSERT_TRUE(someStored) << h.serviceLog();
  ASSERT_TRUE(someFailed) << h.serviceLog();
  ASSERT_TRUE(h.service().running()) << h.serviceLog();

  // Every report was dispatched (its debug line) and then either committed or
  // logged its error: none lost. A statement that the server committed just
  // as the shutdown cut its connection is reported failed all the same (the
  // client cannot know), so up to one per pooled connection may count twice.
  const long total = published;
  EXPECT_TRUE(testsupport::waitUntil([&] { return static_cast<long>(countOf(h.serviceLog(), "msg=\"Hello {agent-")) == total; }, 20s))
      << countOf(h.serviceLog(), "msg=\"Hello {agent-") << " of " << total;
  h.pg().start();
  long applied = 0;
  std::size_t errors = 0;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        applied = rowUpdates(h);
        errors = countOf(h.serviceLog(), "level=error");
        const long accounted = applied + static_cast<long>(errors);
        return accounted >= total && accounted <= total + 20;
      },
      10s))
      << "applied " << applied << " + error lines " << errors << " against published " << total;
  const std::string log = h.serviceLog();
  EXPECT_EQ(log.find("level=fatal"), std::string::npos) << log;
  EXPECT_EQ(log.find("panic"), std::string::npos) << log;

  // After the restart: a burst of slow statements, one per agent, all succeed
  // on new connections, the pool grows past 2 for it and then keeps 2.
  slowDownUpdates(h, 0.05);
  for (int i = 0; i < kAgents; ++i) h.publisher().publish("agents", "agent-hello", checkIn("agent-" + std::to_string(i), "after"));
  h.publisher().flush();
  int peak = 0;
  const bool allStored = testsupport::waitUntil(
      [&] {
        peak = std::max(peak, h.pg().backendCount());
        return h.pg().sql("SELECT count(*) FROM agents_agent WHERE version = 'after'") == std::to_string(kAgents);
      },
      30s);
  EXPECT_TRUE(allStored) << h.serviceLog();
  EXPECT_EQ(countOf(h.serviceLog(), "level=error"), errors) << h.serviceLog();
  EXPECT_GT(peak, 2);
  EXPECT_LE(peak, 20);
  int backends = 0;
  EXPECT_TRUE(testsupport::waitUntil([&] { return (backends = h.pg().backendCount()) <= 2; }, 10s)) << backends;
  EXPECT_TRUE(h.service().running());
}

TEST(PgBouncer, TransactionPoolingCarriesEveryKindOfStatement) {
  constexpr int kAgents = 40;
  e2e::ServiceOptions options;
  options.agents = agentIds(kAgents);
  e2e::ServiceHarness h(options);
  // Two server connections for up to twenty of the service's: consecutive
  // statements of one service connection land on different server sessions, so
  // a named statement prepared on one would be missing on the next.
  testsupport::PgBouncer bouncer(h.pg(), {.serverPoolSize = 2});
  ServiceProcess service(h, configWithDatabase(h, bouncer.host(), bouncer.port()));
  slowDownUpdates(h, 0.01);

  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = "agent-" + std::to_string(i);
    h.publisher().publish("agents", "agent-hello", checkIn(agent, "pooled"));
    h.publisher().publish("agents", "agent-publicip", e2e::MapPayload().text("agent_id", agent).text("public_ip", "198.51.100." + std::to_string(i)).build());
    h.publisher().publish("agents", "agent-agentinfo",
                          e2e::MapPayload().text("agent_id", agent).text("logged_in_username", "user-" + agent)
                              .text("hostname", "host-" + agent).text("goarch", "amd64").build());
    h.publisher().publish("agents", "agent-disks",
                          e2e::MapPayload().text("agent_id", agent).with("disks", [](e2e::Packer& p) { p.pack_array(0); }).build());
  }
  h.publisher().flush();
  const std::string expected = std::to_string(kAgents);
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM agents_agent WHERE version = 'pooled' AND public_ip LIKE '198.51.100.%' "
                         "AND hostname = 'host-' || agent_id AND last_logged_in_user = 'user-' || agent_id "
                         "AND goarch = 'amd64' AND disks::text = '[]'",
                         expected, 30s),
            expected)
      << service.log() << bouncer.logText();
  EXPECT_EQ(service.log().find("level=error"), std::string::npos) << service.log();
  // The pooler, not the service, decides how many server sessions there are.
  EXPECT_LE(h.pg().backendCount(), 2);
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace reliability
