// The database stops answering (a lock held by an open transaction) while a
// flood of reports arrives: the service keeps at most its byte budget plus the
// NATS client's pending limit, drops the rest at the client with one
// slow-consumer line, and applies what it kept once the lock is gone. The
// same holds when what makes the messages large is their subject.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "api/report_ledger.h"
#include "nats/options.h"
#include "nats/subscription.h"
#include "payload.h"
#include "reliability_support.h"
#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/workload.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPayloadBytes = 10240;
constexpr auto kBudget = static_cast<std::int64_t>(api::ReportLedger::kDefaultBudget);
constexpr auto kOverhead = static_cast<std::int64_t>(api::ReportLedger::kOverheadBytes);
// The process beyond what it holds queued: code, libraries, thread stacks, the
// pool's bounded statement queue, the reports being worked on, buffers.
constexpr std::int64_t kFixedOverheadKiB = 32 * 1024;

// A check-in of exactly kPayloadBytes: the agent, a version, and a key the
// record does not know, which only makes it large.
std::string largeCheckIn(const std::string& agent) {
  auto build = [&](std::size_t padding) {
    return e2e::MapPayload()
        .text("agent_id", agent)
        .text("version", "held")
        .text("padding", std::string(padding, 'x'))
        .build();
  };
  std::string payload = build(kPayloadBytes);
  payload = build(static_cast<std::size_t>(2 * kPayloadBytes) - payload.size());
  if (static_cast<std::int64_t>(payload.size()) != kPayloadBytes) throw std::runtime_error("padding missed its size");
  return payload;
}

// A transaction holding a SHARE lock on agents_agent, which UPDATE's lock
// conflicts with: every statement of the service waits until release().
class TableHold {
 public:
  explicit TableHold(testsupport::PgServer& pg) : pg_(pg) {}

  // True once the lock is held.
  bool start() {
    session_ = pg_.startSql("BEGIN; LOCK TABLE agents_agent IN SHARE MODE; SELECT pg_sleep(600);", kName,
                            dir_.file("psql.out"));
    return testsupport::waitUntil(
        [&] {
          return pg_.sql("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
                         "a.application_name = '" + std::string(kName) +
                         "' AND l.mode = 'ShareLock' AND l.granted") == "1";
        },
        10s);
  }
  // Cancels the transaction's statement, so that it rolls back; true once the session has ended.
  bool release() {
    pg_.sql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '" + std::string(kName) +
            "'");
    return session_.wait(10s).has_value();
  }
  std::string output() const { return testsupport::readFile(dir_.file("psql.out")); }

 private:
  static constexpr const char* kName = "table-hold";
  testsupport::PgServer& pg_;
  testsupport::TempDir dir_;
  testsupport::Process session_;
};

// Releases the held table, then waits until a late check-in is stored, the
// rows stored with `version` (agents named a prefix of `prefix` characters and
// a number) are a run from 0 without gaps, and the pool is back to its idle
// connections (it keeps all twenty busy while work waits).
struct Drain {
  bool done = false;
  long stored = 0;   // rows holding `version`
  long through = 0;  // one past the highest number among them
};
Drain releaseAndDrain(e2e::ServiceHarness& h, TableHold& hold, const std::string& version, int prefix) {
  Drain d;
  EXPECT_TRUE(hold.release()) << hold.output();
  h.publisher().publish("agents", "agent-hello", checkIn("agent-after", "after"));
  h.publisher().flush();
  d.done = testsupport::waitUntil(
      [&] {
        if (h.pg().sql("SELECT version FROM agents_agent WHERE agent_id = 'agent-after'") != "after") return false;
        const std::string row = h.pg().sql("SELECT count(*), coalesce(max(substr(agent_id, " + std::to_string(prefix + 1) +
                                           ")::int) + 1, 0) FROM agents_agent WHERE version = '" + version + "'");
        d.stored = std::stol(row.substr(0, row.find('|')));
        d.through = std::stol(row.substr(row.find('|') + 1));
        return d.stored == d.through && d.stored > 0 && h.pg().backendCount() <= 2;
      },
      120s);
  return d;
}

TEST(DatabaseStall, HeldTableKeepsMemoryWithinTheBudgetDropsTheExcessAndAppliesWhatItKept) {
  const std::int64_t pendingBytes = nats::Options{}.pendingBytesLimit;
  // Half as much again as the service may keep: the budget and the pending limit.
  const std::int64_t reports = 3 * (kBudget + pendingBytes) / (2 * kPayloadBytes);

  e2e::ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  options.nats.monitoring = true;
  e2e::ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(reports - 1) + ") AS i");
  h.pg().sql("INSERT INTO agents_agent (agent_id) VALUES ('agent-after')");
  countRowUpdates(h);
  h.startService();
  const pid_t pid = h.service().pid();
  const MemoryFigures baseline = memoryOf(pid);
  const ServerView before = serviceSeenByServer(h.nats());
  ASSERT_TRUE(before.found);

  TableHold hold(h.pg());
  ASSERT_TRUE(hold.start()) << hold.output();
  for (std::int64_t i = 0; i < reports; ++i) {
    h.publisher().publish("agents", "agent-hello", largeCheckIn("agent-" + std::to_string(i)));
  }
  h.publisher().flush();
  // The whole flood reaches the service while the table is still held.
  ASSERT_TRUE(readByService(h, before, reports));
  EXPECT_TRUE(h.waitForLog("slow consumer", 10s)) << h.serviceLog().substr(0, 4000);
  const MemoryFigures stalled = memoryOf(pid);
  EXPECT_EQ(rowUpdates(h), 0);

  const Drain drain = releaseAndDrain(h, hold, "held", 6);
  const MemoryFigures after = memoryOf(pid);
  const std::string log = h.serviceLog();
  ASSERT_TRUE(h.service().running()) << log.substr(0, 4000);
  EXPECT_TRUE(drain.done) << drain.stored << " stored, up to agent " << drain.through;
  const long stored = drain.stored;

  // With no statement finishing, the service kept the first reports, as many
  // as the budget (each charged its payload and the overhead) and the pending
  // limit hold, and dropped every later one: one run of drops, one line.
  const std::int64_t keptBytes = stored * kPayloadBytes;
  EXPECT_LE(keptBytes, kBudget + pendingBytes);
  // Pending, each counts its subject ("agents"), reply and the overhead too.
  const std::int64_t pendingCost = kPayloadBytes + 6 + 11 + static_cast<std::int64_t>(nats::Subscription::kMessageOverhead);
  EXPECT_GE(stored, kBudget / (kPayloadBytes + kOverhead) + pendingBytes / pendingCost - 1);
  EXPECT_EQ(countOf(log, "slow consumer, messages dropped"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);

  const std::int64_t boundKiB = baseline.rssKiB + (kBudget + pendingBytes) / 1024 + kFixedOverheadKiB;
  if (kMemoryFiguresMeaningful) {
    EXPECT_LE(after.peakKiB, boundKiB);
  }
  RecordProperty("baseline_rss_kib", std::to_string(baseline.rssKiB));
  RecordProperty("stalled_rss_kib", std::to_string(stalled.rssKiB));
  RecordProperty("peak_rss_kib", std::to_string(after.peakKiB));
  std::cout << "published " << reports << " x " << kPayloadBytes << " B, stored " << stored << "; rss baseline "
            << baseline.rssKiB << " KiB, stalled " << stalled.rssKiB << " KiB, peak " << after.peakKiB
            << " KiB, bound " << boundKiB << " KiB\n";
}

// The number of check-ins with long subjects; smaller on small machines and
// under the sanitizers, where it is still several times the pending limit.
long longSubjectReports() {
  return testsupport::sizeFromEnv("NATSAPI_LONG_SUBJECT_REPORTS", 150000);
}

// A sample's value in the service's metrics, or -1.
std::int64_t metric(int port, const std::string& name) {
  const std::string body = testsupport::httpGet(port, "/metrics", 5s).body;
  const auto at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + name.size() + 2));
}

TEST(DatabaseStall, LongSubjectsCountAgainstThePendingLimit) {
  constexpr std::size_t kSubjectBytes = 4000;  // a real server's control line takes 4 KiB
  const std::int64_t pendingBytes = nats::Options{}.pendingBytesLimit;
  // Enough large check-ins to fill the budget, and a few that wait behind it.
  const std::int64_t fill = kBudget / (kPayloadBytes + kOverhead) + 200;
  const long flood = longSubjectReports();

  const int metricsPort = testsupport::freePort();
  e2e::ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  options.nats.monitoring = true;
  options.extraConfig = R"("metrics": "127.0.0.1:)" + std::to_string(metricsPort) + "\"";
  e2e::ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(fill - 1) + ") AS i");
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'long-' || i FROM generate_series(0, " +
             std::to_string(flood - 1) + ") AS i");
  h.pg().sql("INSERT INTO agents_agent (agent_id) VALUES ('agent-after')");
  countRowUpdates(h);
  h.startService();
  const pid_t pid = h.service().pid();
  const MemoryFigures baseline = memoryOf(pid);

  TableHold hold(h.pg());
  ASSERT_TRUE(hold.start()) << hold.output();
  for (std::int64_t i = 0; i < fill; ++i) {
    h.publisher().publish("agents", "agent-hello", largeCheckIn("agent-" + std::to_string(i)));
  }
  h.publisher().flush();
  // The budget is full and the delivery waits for it: from here on nothing
  // leaves the pending queue until the table is released.
  ASSERT_TRUE(testsupport::waitUntil([&] { return metric(metricsPort, "nats_api_reports_held_back_total") > 0; }, 60s))
      << h.serviceLog().substr(0, 4000);
  const ServerView before = serviceSeenByServer(h.nats());
  ASSERT_TRUE(before.found);

  const std::string subject(kSubjectBytes, 's');
  for (long i = 0; i < flood; ++i) {
    h.publisher().publish(subject, "agent-hello", checkIn("long-" + std::to_string(i), "long"));
  }
  h.publisher().flush();
  ASSERT_TRUE(readByService(h, before, flood));
  EXPECT_TRUE(h.waitForLog("slow consumer", 10s)) << h.serviceLog().substr(0, 4000);
  const MemoryFigures stalled = memoryOf(pid);
  EXPECT_EQ(rowUpdates(h), 0);

  const Drain drain = releaseAndDrain(h, hold, "long", 5);
  const MemoryFigures after = memoryOf(pid);
  const std::string log = h.serviceLog();
  ASSERT_TRUE(h.service().running()) << log.substr(0, 4000);
  // What was kept, the first ones of the flood, is applied.
  EXPECT_TRUE(drain.done) << drain.stored << " stored, up to check-in " << drain.through;
  const long stored = drain.stored;

  // Each kept message was charged its subject and the overhead, at least.
  const auto most = pendingBytes / static_cast<std::int64_t>(kSubjectBytes + nats::Subscription::kMessageOverhead);
  EXPECT_LE(stored, most);
  EXPECT_GE(stored, most / 2);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);

  const std::int64_t boundKiB = baseline.rssKiB + (kBudget + pendingBytes) / 1024 + kFixedOverheadKiB;
  if (kMemoryFiguresMeaningful) {
    EXPECT_LE(after.peakKiB, boundKiB);
  }
  RecordProperty("baseline_rss_kib", std::to_string(baseline.rssKiB));
  RecordProperty("stalled_rss_kib", std::to_string(stalled.rssKiB));
  RecordProperty("peak_rss_kib", std::to_string(after.peakKiB));
  std::cout << "published " << fill << " x " << kPayloadBytes << " B, then " << flood << " with a " << kSubjectBytes
            << " B subject, stored " << stored << " of those; rss baseline " << baseline.rssKiB << " KiB, stalled "
            << stalled.rssKiB << " KiB, peak " << after.peakKiB << " KiB, bound " << boundKiB << " KiB\n";
}

}  // namespace
}  // namespace reliability
