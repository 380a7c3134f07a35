// Free connections beyond the idle limit: kept through short lulls, closed soon
// after the work drains.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

TEST(PoolIdleTest, ClosesTheFreeSurplusWithinTwoHundredMillisecondsOfDraining) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Burst burst;
  burst.start(20, [&](int) { return pool->execute("SELECT pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 20; }, 20s));

  holder.unlock(1);
  ASSERT_TRUE(burst.waitDone(20));
  const auto drained = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return pool->stats().open <= 2; }, 200ms))
      << pool->stats().open << " open after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drained).count()
      << " ms";
  auto st = pool->stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(st.openedTotal, 20);
  EXPECT_EQ(st.closedTotal, 18);
  EXPECT_TRUE(waitUntil([&] { return pg.backendCount() == 2; }, 10s)) << pg.backendCount();
}

TEST(PoolIdleTest, SteadyModerateRateOpensNoConnectionPerStatement) {
  // Eight callers with short random pauses: the number in use keeps swinging
  // across the idle limit of two. Releasing beyond the limit must not close a
  // connection that the next statement then has to open again.
  PgServer pg;
  auto pool = makePool(pg);
  constexpr int kCallers = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> statements{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      std::uniform_int_distribution<int> pauseUs(0, 3000);
      while (!stop) {
        auto r = pool->execute("SELECT pg_sleep($1)", {0.0005});
        if (!r) ++failures;
        ++statements;
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));  // pacing, not synchronisation
      }
    });
  }
  ASSERT_TRUE(waitUntil([&] { return statements >= 2000; }, 30s)) << statements;
  const auto during = pool->stats();
  stop = true;
  callers.clear();

  EXPECT_EQ(failures, 0);
  EXPECT_LE(during.openedTotal, kCallers) << "after " << statements << " statements";
  EXPECT_EQ(during.closedTotal, 0);
  ASSERT_TRUE(waitUntil([&] { return pool->stats().open == 2; }, 5s)) << pool->stats().open;
  EXPECT_EQ(pool->stats().closedTotal, pool->stats().openedTotal - 2);
}

}  // namespace
