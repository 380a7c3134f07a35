// The monitoring endpoint against a pool and a NATS connection whose servers
// are not there: every reason for not being ready, the liveness and stopping
// inputs, and the exposition of the ledger's figures.
#include "api/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "support/http_client.h"
#include "support/net.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using End = ReportLedger::End;
using testsupport::httpGet;

// Sample lines of an exposition by series ("name{labels}"), comments skipped.
std::map<std::string, std::string> seriesOf(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because a label value may contain spaces while the sample value
    // does not. A line without a space would map to itself, as npos + 1 wraps to 0.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Builds a pool and a NATS connection to two claimed ports on which nothing listens, and an
// endpoint that reports on them. Tests steer the outcome through stalled_ and stopping_, which the
// endpoint reads through callbacks that capture this, and through ledger_ and pool_, which it is
// given directly.
class MetricsEndpointTest : public testing::Test {
 protected:
  MetricsEndpointTest() : pgPort_(testsupport::freePort()), natsPort_(testsupport::freePort()) {
    auto pool = db::Pool::create("host=127.0.0.1 port=" + std::to_string(pgPort_) +
                                 " user=u password=pw dbname=d sslmode=disable");
    EXPECT_TRUE(pool);
    pool_ = std::move(*pool);
    // Without the retry option connect would fail at once, as no server is there. The -1 lifts the
    // limit on attempts, so the connection is still reconnecting whenever a test asks.
    const nats::Option options[] = {nats::withRetryOnFailedConnect(true), nats::withMaxReconnects(-1),
                                    nats::withReconnectWait(50ms)};
    auto conn = nats::Connection::connect("nats://127.0.0.1:" + std::to_string(natsPort_), options);
    EXPECT_TRUE(conn);
    connection_ = std::move(*conn);
    // Port 0 lets the kernel pick a free port; get() learns the real one from endpoint_->port().
    auto endpoint = MetricsEndpoint::start(
        http::ListenAddress{"127.0.0.1", 0},
        {ledger_, *pool_, *connection_,
         [this] {
           // stalled_ is a string that a test rewrites while the endpoint may be asking for it, so
           // both sides take the mutex. stopping_ is atomic and needs none.
           std::lock_guard lock(mutex_);
           return stalled_;
         },
         [this] { return stopping_.load(); }});
    EXPECT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
  }

  testsupport::HttpReply get(const std::string& path) { return httpGet(endpoint_->port(), path); }

  const int pgPort_;
  const int natsPort_;
  ReportLedger ledger_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<nats::Connection> connection_;
  std::mutex mutex_;
  std::string stalled_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<MetricsEndpoint> endpoint_;  // last: stopped first
};

// An empty text from the callback means alive. Any other text turns the answer into 503, with that
// text and a newline as the body.
TEST_F(MetricsEndpointTest, HealthFollowsTheLivenessInput) {
  auto r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  {
    std::lock_guard lock(mutex_);
    stalled_ = "nats link thread stalled";
  }
  r = get("/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "nats link thread stalled\n");
}

TEST_F(MetricsEndpointTest, ReadinessNamesTheServerBeingRetriedAndTheDatabaseError) {
  auto r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  const std::string nats = "nats: reconnecting to 127.0.0.1:" + std::to_string(natsPort_) + "\n";
  EXPECT_TRUE(r.body.starts_with(nats)) << r.body;
  // The connection attempt's own words, as the pool's opener met them.
  const std::string db = "database: connection to server at \"127.0.0.1\", port " + std::to_string(pgPort_) +
                         " failed: Connection refused";
  // Compares only the start of the database line, since the connection error goes on with further
  // text after "Connection refused".
  EXPECT_EQ(r.body.substr(nats.size(), db.size()), db) << r.body;
  // 10 is the length of "database: ", the prefix that /readyz puts before the pool's own message.
  EXPECT_EQ(pool_->lastConnectError().message().substr(0, db.size() - 10), db.substr(10));
  EXPECT_EQ(seriesOf(get("/metrics").body)["nats_api_db_reachable"], "0");

  // Stopping comes first and spares the pool its probe.
  stopping_ = true;
  r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  // An exact match: the body ends after the NATS line, so there is no database line once stopping
  // is set.
  EXPECT_EQ(r.body, "stopping\n" + nats);
}

TEST_F(MetricsEndpointTest, WhileHoldingThroughAnOutageReadinessSaysHowLongAndHowManyReportsWait) {
  // With a hold time set, statements wait through the outage instead of failing, which changes the
  // database line from the connection error to the length of the outage.
  pool_->setHoldFor(60s);
  // Both tickets stay open until the end of the test; they are the "2 reports" that the tail below
  // expects.
  const ReportLedger::Ticket a = ledger_.receive(ReportKind::Hello, 10);
  const ReportLedger::Ticket b = ledger_.receive(ReportKind::Hello, 10);
  const std::string nats = "nats: reconnecting to 127.0.0.1:" + std::to_string(natsPort_) + "\n";
  // Seconds of the outage that /readyz gives, or -1 when it says something else.
  auto outageSeconds = [&] {
    const auto r = get("/readyz");
    const std::string head = nats + "database: unreachable for ";
    const std::string tail = " s, holding 2 reports\n";
    if (r.status != 503 || !r.body.starts_with(head) || !r.body.ends_with(tail)) {
      ADD_FAILURE() << r.status << " " << r.body;
      return -1;
    }
    // What lies between head and tail is the number alone: from "database: unreachable for 3 s,
    // holding 2 reports" this cuts "3".
    return std::stoi(r.body.substr(head.size(), r.body.size() - head.size() - tail.size()));
  };
  // The first asks with a probe, which is held, not failed, and waits for it in vain.
  const int first = outageSeconds();
  ASSERT_GE(first, 0);
  // Then the pool's own figures, and the outage's length counts on.
  int later = first;
  // Polls until the whole seconds move on. A wrong answer gives -1, which ends the wait early
  // through later < 0 instead of using up the 5 s.
  EXPECT_TRUE(testsupport::waitUntil([&] { return (later = outageSeconds()) > first || later < 0; }, 5s));
  // Polling is much finer than a second, so the next value seen must be the direct successor; a
  // larger one would mean that the count jumps.
  EXPECT_EQ(later, first + 1);
  auto series = seriesOf(get("/metrics").body);
  EXPECT_EQ(series["nats_api_db_reachable"], "0");
  EXPECT_EQ(series["nats_api_db_outages_total"], "1");
  EXPECT_EQ(series["nats_api_db_wait_seconds"], "60");
  // first is at least 0 and later is one more, so the outage has been reported as at least 1 s
  // before this scrape.
  EXPECT_GE(std::stod(series["nats_api_db_unreachable_seconds"]), 1.0);
  // operator[] yields an empty string for a series that is absent, and std::stod would throw on
  // it; this check reports the absence first.
  EXPECT_EQ(series["nats_api_db_outage_seconds_total"].empty(), false);
  // The total has to include the outage still going on. Both figures come from one scrape, so no
  // time passes between them.
  EXPECT_GE(std::stod(series["nats_api_db_outage_seconds_total"]), std::stod(series["nats_api_db_unreachable_seconds"]));
  EXPECT_EQ(series["nats_api_db_statements_waiting"], "1");  // the probe
  a.end(End::Applied);
  b.end(End::Applied);
}

// Counters must be exposed at 0 before anything has happened, so that a first event shows as an
// increase. A missing series reads as an empty string from the map and therefore fails the
// comparison with "0".
TEST_F(MetricsEndpointTest, ExposesEveryKindFromTheStartAndTheLedgersCounts) {
  auto r = get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto series = seriesOf(r.body);
  for (const char* family : {"nats_api_reports_received_total", "nats_api_reports_undecodable_total",
                             "nats_api_reports_applied_total", "nats_api_reports_failed_total"}) {
    for (std::string_view kind : kKindLabels) {
      const std::string name = std::string(family) + "{kind=\"" + std::string(kind) + "\"}";
      EXPECT_EQ(series[name], "0") << name;
    }
  }
  for (std::string_view kind : kKindLabels) {
    const std::string name = "nats_api_report_duration_seconds_count{kind=\"" + std::string(kind) + "\"}";
    EXPECT_EQ(series[name], "0") << name;
  }
  EXPECT_EQ(series["nats_api_reports_ignored_total"], "0");
  EXPECT_EQ(series["nats_api_reports_in_flight"], "0");
  EXPECT_EQ(series["nats_api_nats_connected"], "0");
  EXPECT_EQ(series["nats_api_nats_reconnects_total"], "0");
  EXPECT_EQ(series["nats_api_nats_slow_consumer_dropped_total"], "0");
  EXPECT_EQ(series["nats_api_db_connections{state=\"in_use\"}"], "0");
  EXPECT_EQ(series["nats_api_db_connections{state=\"idle\"}"], "0");
  EXPECT_EQ(series["nats_api_db_connections{state=\"opening\"}"], "0");
  EXPECT_EQ(series["nats_api_db_statements_waiting"], "0");
  EXPECT_EQ(series["nats_api_db_statement_duration_seconds_count"], "0");
  EXPECT_EQ(series["nats_api_db_outages_total"], "0");
  EXPECT_EQ(series["nats_api_db_outage_seconds_total"], "0");
  EXPECT_EQ(series["nats_api_db_unreachable_seconds"], "0");
  EXPECT_EQ(series["nats_api_db_wait_seconds"], "0");
  EXPECT_EQ(series["nats_api_db_rows_per_statement_count"], "0");
  EXPECT_EQ(series["nats_api_db_rows_per_statement_bucket{le=\"1000\"}"], "0");
  EXPECT_EQ(series["nats_api_build_info{version=\"" NATSAPI_VERSION "\"}"], "1");
  // Only the presence of these is checked, since their values depend on the running process.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(series.count(name)) << name;
  }

  ledger_.ignored();
  ledger_.ignored();
  // The ticket is ended at once, so this report counts as received and as applied but not as in
  // flight.
  ledger_.receive(ReportKind::Hello, 10).end(End::Applied);
  ledger_.receive(ReportKind::Hello, 10).end(End::Failed);
  ledger_.receive(ReportKind::WMI, 10).end(End::Undecodable);
  // Kept open across the next scrape: it is the one report in flight there, and its 1000 bytes
  // plus kOverheadBytes make up the whole of the in-flight bytes.
  const ReportLedger::Ticket open = ledger_.receive(ReportKind::Disks, 1000);
  series = seriesOf(get("/metrics").body);
  EXPECT_EQ(series["nats_api_reports_ignored_total"], "2");
  EXPECT_EQ(series["nats_api_reports_received_total{kind=\"agent-hello\"}"], "2");
  EXPECT_EQ(series["nats_api_reports_applied_total{kind=\"agent-hello\"}"], "1");
  EXPECT_EQ(series["nats_api_reports_failed_total{kind=\"agent-hello\"}"], "1");
  EXPECT_EQ(series["nats_api_reports_undecodable_total{kind=\"agent-wmi\"}"], "1");
  EXPECT_EQ(series["nats_api_reports_received_total{kind=\"agent-disks\"}"], "1");
  EXPECT_EQ(series["nats_api_reports_in_flight"], "1");
  EXPECT_EQ(series["nats_api_reports_in_flight_bytes"], std::to_string(1000 + ReportLedger::kOverheadBytes));
  // The applied and the failed report both enter the duration histogram, while the undecodable
  // agent-wmi one leaves its count at 0.
  EXPECT_EQ(series["nats_api_report_duration_seconds_count{kind=\"agent-hello\"}"], "2");
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(series["nats_api_report_duration_seconds_bucket{kind=\"agent-hello\",le=\"+Inf\"}"], "2");
  EXPECT_EQ(series["nats_api_report_duration_seconds_count{kind=\"agent-wmi\"}"], "0");
  open.end(End::Applied);
  EXPECT_EQ(seriesOf(get("/metrics").body)["nats_api_reports_in_flight"], "0");
}

TEST(MetricsEndpointDatabase, ConnectionsBeingOpenedAreNotInUse) {
  int port = 0;
  // The kernel completes the TCP handshake from the listen backlog, though accept() is never
  // called. The pool's connection therefore gets through at TCP level and then waits for a server
  // greeting that never comes, which keeps it in the opening state.
  const int listener = testsupport::listenOnLoopback(port);  // accepts, and never says a word
  auto pool = db::Pool::create("host=127.0.0.1 port=" + std::to_string(port) +
                               " user=u dbname=d sslmode=disable");
  ASSERT_TRUE(pool);
  const nats::Option options[] = {nats::withRetryOnFailedConnect(true)};
  auto conn = nats::Connection::connect("nats://127.0.0.1:1", options);
  ASSERT_TRUE(conn);
  ReportLedger ledger;
  auto endpoint = MetricsEndpoint::start(http::ListenAddress{"127.0.0.1", 0}, {ledger, **pool, **conn, {}, {}});
  ASSERT_TRUE(endpoint);
  (*pool)->submit({{"SELECT 1", {}}}, {});
  // A listening socket becomes readable once a connection is queued on it. Waiting for that makes
  // sure the pool's attempt is under way before the scrape; without it the opening count could
  // still be 0.
  pollfd attempt{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&attempt, 1, 10000), 1);
  auto series = seriesOf(httpGet((*endpoint)->port(), "/metrics").body);
  EXPECT_EQ(series["nats_api_db_connections{state=\"in_use\"}"], "0");
  EXPECT_EQ(series["nats_api_db_connections{state=\"idle\"}"], "0");
  EXPECT_EQ(series["nats_api_db_connections{state=\"opening\"}"], "1");
  // The statement has no connection to run on yet, so it still counts as waiting.
  EXPECT_EQ(series["nats_api_db_statements_waiting"], "1");
  // Resets the unique_ptr inside the result, which ends the endpoint while the ledger, pool and
  // connection it refers to still exist.
  endpoint->reset();
  ::close(listener);
}

// Tells three outcomes apart: an empty address succeeds without an endpoint, a malformed one fails
// with the expected form in the message, and a port in use fails with the system's reason.
TEST(MetricsEndpointStart, NothingListensWithoutAnAddressAndABadOneIsNamed) {
  ReportLedger ledger;
  auto pool = db::Pool::create("host=127.0.0.1 port=1 dbname=d");
  ASSERT_TRUE(pool);
  const nats::Option options[] = {nats::withRetryOnFailedConnect(true)};
  auto conn = nats::Connection::connect("nats://127.0.0.1:1", options);
  ASSERT_TRUE(conn);
  const MetricsSources sources{ledger, **pool, **conn, {}, {}};

  auto none = MetricsEndpoint::start("", sources);
  ASSERT_TRUE(none);
  // Success with a null pointer, so a caller has to check the pointer as well as the result before
  // using it.
  EXPECT_EQ(*none, nullptr);

  auto bad = MetricsEndpoint::start("127.0.0.1", sources);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "metrics: bad address \"127.0.0.1\": missing :PORT (HOST:PORT, [IPv6]:PORT or :PORT)");

  int port = 0;
  // Holds the port open during the start attempt, so that the bind must fail. It is closed before
  // the assertions, which could otherwise return early and leak the descriptor.
  const int fd = testsupport::listenOnLoopback(port);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  auto busy = MetricsEndpoint::start(taken, sources);
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "metrics: cannot listen on \"" + taken + "\": Address already in use");
}

}  // namespace
}  // namespace api
