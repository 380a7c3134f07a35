// The service while PostgreSQL is away, with db_wait: reports held through a
// restart and applied once it is back, held reports failing when their wait
// ends, a flood held within the memory budget, and logins refused while other
// connections work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/report_ledger.h"
#include "nats/options.h"
#include "payload.h"
#include "reliability_support.h"
#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/workload.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 200;
const std::string kUnreachable = "level=error msg=\"Database unreachable, holding reports for up to ";
const std::string kReachable = "level=info msg=\"Database reachable again after ";

e2e::ServiceOptions holdOptions(std::int64_t dbWait, std::string extra = "") {
  e2e::ServiceOptions o;
  o.logLevel = "info";
  o.agents.clear();
  o.extraConfig = "\"db_wait\": " + std::to_string(dbWait) + (extra.empty() ? "" : ", " + extra);
  return o;
}

// Every committed UPDATE leaves the version it stored, whatever the service hears.
void recordVersions(e2e::ServiceHarness& h) {
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(kAgents - 1) + ") AS i");
  h.pg().sql(
      "CREATE TABLE applied_versions (version text); "
      "CREATE FUNCTION record_version() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
      "$$ BEGIN INSERT INTO applied_versions VALUES (NEW.version); RETURN NEW; END $$; "
      "CREATE TRIGGER record_version AFTER UPDATE ON agents_agent FOR EACH ROW "
      "WHEN (NEW.agent_id <> 'readiness-probe') EXECUTE FUNCTION record_version()");
}

long sqlLong(e2e::ServiceHarness& h, const std::string& query) { return std::stol(h.pg().sql(query)); }
long distinctApplied(e2e::ServiceHarness& h, const std::string& prefix = "v") {
  return sqlLong(h, "SELECT count(DISTINCT version) FROM applied_versions WHERE version LIKE '" + prefix + "%'");
}
long committedTwice(e2e::ServiceHarness& h) {
  return sqlLong(h, "SELECT count(*) FROM (SELECT version FROM applied_versions GROUP BY version HAVING count(*) > 1) d");
}

void publishCheckIn(e2e::Publisher& p, long i, const std::string& version) {
  p.publish("agents", "agent-hello", checkIn("agent-" + std::to_string(i % kAgents), version));
}

// Check-ins v0, v1, ... at a steady rate from a connection of their own.
class CheckInFlow {
 public:
  CheckInFlow(e2e::ServiceHarness& h, int perSecond) : publisher_(h.nats().url()) {
    thread_ = std::jthread([this, perSecond](std::stop_token stop) {
      const auto start = Clock::now();
      for (long i = 0; !stop.stop_requested(); ++i) {
        publishCheckIn(publisher_, i, "v" + std::to_string(i));
        published_ = i + 1;
        if (i % 50 == 49) publisher_.flush();
        std::this_thread::sleep_until(start + i * 1s / perSecond);  // pacing, not synchronisation
      }
      publisher_.flush();
    });
  }
  // Stops publishing; returns how many were published.
  long stop() {
    thread_.request_stop();
    thread_.join();
    return published_;
  }

 private:
  e2e::Publisher publisher_;
  std::atomic<long> published_{0};
  std::jthread thread_;
};

struct RestartRun {
  long published = 0;
  long applied = 0;  // distinct versions stored
  long twice = 0;    // versions committed twice
  std::string log;
};

// 2,000 check-ins a second; PostgreSQL stopped (fast) for 5 s and started again.
RestartRun restartUnderLoad(std::int64_t dbWait) {
  e2e::ServiceHarness h(holdOptions(dbWait));
  recordVersions(h);
  h.startService();
  RestartRun run;
  CheckInFlow flow(h, 2000);
  EXPECT_TRUE(testsupport::waitUntil([&] { return distinctApplied(h) >= 1000; }, 20s));
  const auto stoppedAt = Clock::now();
  h.pg().stop();
  std::this_thread::sleep_until(stoppedAt + 5s);  // the outage's length
  h.pg().start();
  const long before = distinctApplied(h);
  EXPECT_TRUE(testsupport::waitUntil([&] { return distinctApplied(h) >= before + 1000; }, 30s));
  run.published = flow.stop();
  // Held, every report is stored; otherwise each is stored or has its line.
  const auto accounted = [&] {
    run.applied = distinctApplied(h);
    const long errors = dbWait > 0 ? 0 : static_cast<long>(countOf(h.serviceLog(), "level=error"));
    return run.applied + errors >= run.published;
  };
  EXPECT_TRUE(testsupport::waitUntil(accounted, 30s)) << run.applied << " applied of " << run.published;
  run.twice = committedTwice(h);
  run.log = h.serviceLog();
  EXPECT_TRUE(h.service().running());
  return run;
}

TEST(DatabaseHold, AFiveSecondRestartUnderTwoThousandCheckInsASecondLosesNoReport) {
  const RestartRun run = restartUnderLoad(60);
  EXPECT_EQ(run.applied, run.published);
  // The two lines, and no other error.
  EXPECT_EQ(countOf(run.log, kUnreachable + "60 s: "), 1u) << run.log;
  EXPECT_EQ(countOf(run.log, kReachable), 1u) << run.log;
  EXPECT_EQ(countOf(run.log, "level=error"), 1u) << run.log;
  EXPECT_NE(run.log.find(" reports held\""), std::string::npos) << run.log;
  std::cout << "restart with db_wait 60: " << run.published << " published, " << run.applied << " applied, "
            << run.twice << " committed twice\n";
}

TEST(DatabaseHold, WithoutDbWaitTheReportsOfARestartFailEachWithItsLine) {
  const RestartRun run = restartUnderLoad(0);
  const std::size_t errors = countOf(run.log, "level=error");
  // Every report either stored or logged; one committed just as its connection
  // ended counts in both.
  EXPECT_GE(run.applied + static_cast<long>(errors), run.published);
  EXPECT_LE(run.applied + static_cast<long>(errors), run.published + 20);
  EXPECT_GT(errors, 100u) << run.log.substr(0, 2000);
  EXPECT_EQ(run.log.find("Database unreachable"), std::string::npos);
  EXPECT_EQ(run.log.find("Database reachable again"), std::string::npos);
  EXPECT_EQ(run.log.find("Database refused"), std::string::npos);
  std::cout << "restart with db_wait 0: " << run.published << " published, " << run.applied << " applied, "
            << errors << " error lines\n";
}

TEST(DatabaseHold, AnOutageLongerThanTheWaitFailsEachHeldReportWhenItsWaitEndsAndNeverAppliesIt) {
  e2e::ServiceHarness h(holdOptions(2));
  recordVersions(h);
  h.startService();
  const auto stoppedAt = Clock::now();
  h.pg().stop();

  // Two batches, held from their receipt; each fails two seconds later.
  struct Batch {
    const char* prefix;
    Clock::duration publishAt;
  };
  std::size_t errorsBefore = 1;  // the outage's own line comes with the first batch
  for (const Batch& b : {Batch{"held-a", 500ms}, Batch{"held-b", 3s}}) {
    SCOPED_TRACE(b.prefix);
    std::this_thread::sleep_until(stoppedAt + b.publishAt);  // pacing, not synchronisation
    const auto published = Clock::now();
    for (int i = 0; i < 10; ++i) publishCheckIn(h.publisher(), i, b.prefix + std::to_string(i));
    h.publisher().flush();
    Clock::time_point failed{};
    const bool allFailed = testsupport::waitUntil(
        [&] {
          failed = Clock::now();
          return countOf(h.serviceLog(), "level=error") >= errorsBefore + 10;
        },
        10s);
    ASSERT_TRUE(allFailed) << h.serviceLog();
    const double after = std::chrono::duration<double>(failed - published).count();
    EXPECT_GE(after, 1.9);
    EXPECT_LE(after, 3.0);
    errorsBefore += 10;
  }
  std::this_thread::sleep_until(stoppedAt + 6s);  // the outage's length
  h.pg().start();
  publishCheckIn(h.publisher(), 0, "after");
  h.publisher().flush();
  ASSERT_TRUE(testsupport::waitUntil([&] { return distinctApplied(h, "after") == 1; }, 20s)) << h.serviceLog();

  const std::string log = h.serviceLog();
  EXPECT_EQ(distinctApplied(h, "held-"), 0);
  EXPECT_EQ(countOf(log, "level=error"), 21u) << log;
  EXPECT_EQ(countOf(log, kUnreachable + "2 s: "), 1u) << log;
  // Each failure says why: the connection attempts' error.
  EXPECT_EQ(countOf(log, "level=error msg=\"connection to server at "), 20u) << log;
  EXPECT_EQ(countOf(log, kReachable), 1u) << log;
}

long floodSize() {
  return testsupport::sizeFromEnv("NATSAPI_BURST_REPORTS", 1000000);
}

// The integer samples of the service's metrics, by name with labels.
class Metrics {
 public:
  explicit Metrics(int port) : port_(port) {}
  void scrape() {
    series_.clear();
    std::istringstream lines(testsupport::httpGet(port_, "/metrics").body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      series_[line.substr(0, line.rfind(' '))] = std::strtol(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    }
  }
  // -1 when the last scrape did not have it.
  long operator[](const std::string& name) const {
    auto it = series_.find(name);
    return it == series_.end() ? -1 : it->second;
  }

 private:
  int port_;
  std::map<std::string, long> series_;
};

const std::string kReceived = "nats_api_reports_received_total{kind=\"agent-hello\"}";
const std::string kDropped = "nats_api_nats_slow_consumer_dropped_total";

TEST(DatabaseHold, AFloodDuringATwentySecondOutageStaysWithinTheBudgetAndWhatWasKeptIsApplied) {
  const long total = floodSize();
  const auto budget = static_cast<std::int64_t>(api::ReportLedger::kDefaultBudget);
  const std::int64_t pendingBytes = nats::Options{}.pendingBytesLimit;
  // Check-ins padded so that the flood is half as much again as the service
  // may keep: the budget and the NATS client's pending limit.
  const auto padding = static_cast<std::size_t>(std::max<std::int64_t>(3 * (budget + pendingBytes) / (2 * total), 64));
  const int metricsPort = testsupport::freePort();
  e2e::ServiceOptions options = holdOptions(60, "\"metrics\": \"127.0.0.1:" + std::to_string(metricsPort) + "\"");
  options.nats.monitoring = true;
  e2e::ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, 999) AS i");
  // The database's commit speed is not under test.
  h.pg().sql("ALTER SYSTEM SET synchronous_commit = off");
  h.pg().sql("SELECT pg_reload_conf()");
  countRowUpdates(h);
  h.startService();
  const pid_t pid = h.service().pid();
  const MemoryFigures baseline = memoryOf(pid);
  // The start-up's probe check-ins are done with before the count begins.
  Metrics m(metricsPort);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        m.scrape();
        return m["nats_api_reports_in_flight"] == 0;
      },
      10s));
  const long receivedBefore = m[kReceived];
  const ServerView before = serviceSeenByServer(h.nats());
  ASSERT_TRUE(before.found);

  const auto stoppedAt = Clock::now();
  h.pg().stop();
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) {
    payloads.push_back(e2e::MapPayload()
                           .text("agent_id", "agent-" + std::to_string(i))
                           .text("version", "flood")
                           .text("padding", std::string(padding, 'x'))
                           .build());
  }
  for (long i = 0; i < total; ++i) h.publisher().publish("agents", "agent-hello", payloads[static_cast<std::size_t>(i % 1000)]);
  h.publisher().flush();
  // The whole flood reaches the service while the database is still away.
  ASSERT_TRUE(readByService(h, before, total));
  EXPECT_TRUE(h.waitForLog("slow consumer", 10s));
  EXPECT_LT(Clock::now(), stoppedAt + 20s) << "the flood took longer than the outage";
  m.scrape();
  EXPECT_EQ(m["nats_api_db_reachable"], 0);
  std::this_thread::sleep_until(stoppedAt + 20s);  // the outage's length
  h.pg().start();

  long applied = 0;
  long kept = 0;
  const bool drained = testsupport::waitUntil(
      [&] {
        m.scrape();
        kept = m[kReceived] - receivedBefore;
        applied = rowUpdates(h);
        return applied >= kept && kept + m[kDropped] >= total && m["nats_api_reports_in_flight"] == 0;
      },
      120s);
  const MemoryFigures after = memoryOf(pid);
  const std::string log = h.serviceLog();
  ASSERT_TRUE(h.service().running()) << log.substr(0, 4000);
  EXPECT_TRUE(drained) << applied << " applied of " << kept << " kept";
  EXPECT_EQ(applied, kept);
  EXPECT_EQ(m["nats_api_reports_failed_total{kind=\"agent-hello\"}"], 0);
  EXPECT_GT(m[kDropped], 0);
  EXPECT_EQ(kept + m[kDropped], total);
  EXPECT_EQ(countOf(log, "slow consumer, messages dropped"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(countOf(log, "level=error"), 1u) << log.substr(0, 4000);  // the outage's line
  EXPECT_EQ(countOf(log, kReachable), 1u) << log.substr(0, 4000);

  // As in the stall test, and the pending messages' own overhead: at this size
  // they are many more.
  const std::int64_t pendingMessages = pendingBytes / static_cast<std::int64_t>(payloads[0].size());
  const std::int64_t boundKiB = baseline.rssKiB + (budget + pendingBytes) / 1024 + 32 * 1024 +
                                pendingMessages * static_cast<std::int64_t>(api::ReportLedger::kOverheadBytes) / 1024;
  if (kMemoryFiguresMeaningful) {
    EXPECT_LE(after.peakKiB, boundKiB);
  }
  std::cout << "flood of " << total << " x " << payloads[0].size() << " B during a 20 s outage: kept " << kept
            << ", applied " << applied << "; rss baseline " << baseline.rssKiB << " KiB, peak " << after.peakKiB
            << " KiB, bound " << boundKiB << " KiB\n";
}

TEST(DatabaseRefusal, WithFiveConnectionsAllowedABurstIsAppliedOnThemWithOneLineWhateverTheWait) {
  for (const std::int64_t dbWait : {0, 60}) {
    SCOPED_TRACE("db_wait " + std::to_string(dbWait));
    // One statement per report, so that the burst wants more than five
    // connections however fast the machine (shared statements may need fewer).
    e2e::ServiceHarness h(holdOptions(dbWait, "\"group_statements\": false"));
    recordVersions(h);
    // Logins beyond five are refused, as at max_connections or a pooler's client limit.
    h.pg().sql("ALTER ROLE " + h.pg().user() + " CONNECTION LIMIT 5");
    h.startService();
    constexpr long kBurst = 20000;
    for (long i = 0; i < kBurst; ++i) publishCheckIn(h.publisher(), i, "v" + std::to_string(i));
    h.publisher().flush();
    int peak = 0;
    const bool applied = testsupport::waitUntil(
        [&] {
          peak = std::max(peak, h.pg().backendCount());
          return distinctApplied(h) >= kBurst;
        },
        60s);
    const std::string log = h.serviceLog();
    EXPECT_TRUE(applied) << distinctApplied(h) << " of " << kBurst << "\n" << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "level=error"), 1u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "level=error msg=\"Database refused a new connection, continuing with 5: "), 1u)
        << log.substr(0, 3000);
    EXPECT_NE(log.find("too many connections for role"), std::string::npos);
    EXPECT_EQ(log.find("Database unreachable"), std::string::npos);
    EXPECT_LE(peak, 5);
  }
}

}  // namespace
}  // namespace reliability
