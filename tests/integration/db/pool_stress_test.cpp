// Many submitters, large and small statements over TLS, and a server that is
// restarted and whose backends are terminated throughout: each statement is
// completed once, a success is stored once, and a failure is not stored.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "support/workload.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

// Short enough for every run; set higher by hand for a soak. Under a sanitizer
// the same paths are taken by fewer statements.
int stressStatements() {
  return static_cast<int>(testsupport::sizeFromEnv("NATSAPI_POOL_STRESS_STATEMENTS", 12000, 2400));
}

TEST(PoolStressTest, UnderRestartsAndTerminatedBackendsEachStatementCompletesOnceAndRunsAtMostOnce) {
  testsupport::PgServerOptions options;
  options.tls = true;
  PgServer pg(options);
  pg.sql("CREATE TABLE t (id int, pad text); ALTER TABLE t OWNER TO natsapi");
  // Few connections, so that the backlog fills their pipelines: answers then
  // arrive while more statements are being written to the same connection.
  auto pool = makePool(pg, "require", 4);

  constexpr int kThreads = 8;
  const int total = stressStatements() / kThreads * kThreads;
  std::vector<std::atomic<int>> completions(total);
  std::vector<std::atomic<bool>> succeeded(total);
  std::atomic<int> done{0};
  std::atomic<int> failed{0};

  std::atomic<bool> submitting{true};
  SessionStorm storm(pg, {5ms, 19ms, 20, 7}, [&] { return submitting.load(); });

  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int id = t; id < total; id += kThreads) {
          // One in ten is 40 to 240 KB: libpq writes those in parts, reading in between.
          std::string pad;
          if (rng() % 10 == 0) pad.assign(40 * 1024 + rng() % (200 * 1024), static_cast<char>('a' + id % 26));
          pool->submit({{"INSERT INTO t VALUES ($1::int, $2)", {std::int64_t{id}, std::move(pad)}}},
                       [&, id](const db::Pool::Outcome& outcome) {
                         if (outcome) {
                           succeeded[id] = true;
                         } else {
                           ++failed;
                         }
                         ++completions[id];
                         ++done;
                       });
        }
      });
    }
  }
  submitting = false;
  storm.join();
  ASSERT_TRUE(waitUntil([&] { return done >= total; }, 30s)) << done << " of " << total << " completed";

  int notOnce = 0;
  for (int id = 0; id < total; ++id) notOnce += completions[id] != 1 ? 1 : 0;
  EXPECT_EQ(notOnce, 0) << "statements not completed exactly once";

  std::vector<int> rows(total, 0);
  std::istringstream listing(pg.sql("SELECT id || ' ' || count(*) FROM t GROUP BY id"));
  int id = 0;
  int count = 0;
  while (listing >> id >> count) {
    ASSERT_TRUE(id >= 0 && id < total) << id;
    rows[id] = count;
  }
  int duplicated = 0;
  int lost = 0;
  int strays = 0;
  for (int i = 0; i < total; ++i) {
    if (rows[i] > 1) ++duplicated;
    if (succeeded[i] && rows[i] == 0) ++lost;
    if (!succeeded[i] && rows[i] > 0) ++strays;
  }
  std::cout << total << " statements, " << failed << " failed, " << storm.restarts() << " restarts, " << storm.terminations()
            << " terminations; rows stored twice or more: " << duplicated
            << ", rows of statements told they failed: " << strays << "\n";
  EXPECT_EQ(duplicated, 0) << "statements that ran more than once";
  EXPECT_EQ(strays, 0) << "statements told they failed that ran";
  EXPECT_EQ(lost, 0) << "statements told they succeeded whose row is missing";
  // The run proves something only if statements ran between the blows.
  EXPECT_GT(storm.terminations(), 10);
  EXPECT_GT(total - failed, total / 4);
}

}  // namespace
