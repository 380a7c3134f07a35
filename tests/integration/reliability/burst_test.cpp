// A burst of small reports far larger than the pool can absorb at once: the
// backlog waits inside the service, every report is stored, the NATS client
// reports no slow consumer, and the memory of the backlog is given back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "reliability_support.h"
#include "service_harness.h"
#include "support/net.h"
#include "support/workload.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

long burstSize() {
  // The sanitizer stage runs a smaller burst: the same paths, a tenth of the time.
  return testsupport::sizeFromEnv("NATSAPI_BURST_REPORTS", 1000000);
}

TEST(Burst, MillionSmallReportsAreAllStoredWithoutSlowConsumerAndMemoryReturns) {
  const long total = burstSize();
  constexpr int kAgents = 1000;
  e2e::ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  e2e::ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(kAgents - 1) + ") AS i");
  // The database's commit speed is not under test.
  h.pg().sql("ALTER SYSTEM SET synchronous_commit = off");
  h.pg().sql("SELECT pg_reload_conf()");
  countRowUpdates(h);
  h.startService();
  const pid_t pid = h.service().pid();
  const MemoryFigures baseline = memoryOf(pid);

  std::vector<std::string> payloads;
  for (int i = 0; i < kAgents; ++i) payloads.push_back(checkIn("agent-" + std::to_string(i), "burst"));
  for (long i = 0; i < total; ++i) {
    h.publisher().publish("agents", "agent-hello", payloads[static_cast<std::size_t>(i % kAgents)]);
  }
  h.publisher().flush();

  long done = 0;
  const bool drained = testsupport::waitUntil(
      [&] {
        done = rowUpdates(h);
        return done >= total || !h.service().running();
      },
      240s);
  const MemoryFigures after = memoryOf(pid);
  const std::string log = h.serviceLog();
  ASSERT_TRUE(h.service().running()) << log.substr(0, 4000);
  EXPECT_TRUE(drained) << done << " of " << total;
  EXPECT_EQ(done, total);
  // Every report arrived, so none was over a pending limit: a slow-consumer
  // line here would be false.
  EXPECT_EQ(log.find("slow consumer"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);

  // The backlog held one task per report; once it is gone the resident size
  // must come back near where it started.
  MemoryFigures settled = after;
  const std::int64_t grown = after.peakKiB - baseline.rssKiB;
  const std::int64_t tolerance = 16 * 1024 + grown / 4;
  if (kMemoryFiguresMeaningful) {
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          settled = memoryOf(pid);
          return settled.rssKiB <= baseline.rssKiB + tolerance;
        },
        20s));
  }
  RecordProperty("baseline_rss_kib", std::to_string(baseline.rssKiB));
  RecordProperty("peak_rss_kib", std::to_string(after.peakKiB));
  RecordProperty("settled_rss_kib", std::to_string(settled.rssKiB));
  std::cout << "rss baseline " << baseline.rssKiB << " KiB, peak " << after.peakKiB << " KiB, settled "
            << settled.rssKiB << " KiB, tolerance " << tolerance << " KiB\n";
}

}  // namespace
}  // namespace reliability
