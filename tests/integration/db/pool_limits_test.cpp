// How many connections the pool opens, keeps and reuses, seen from the server.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

TEST(PoolLimitsTest, CapsAtTwentyUnderAHundredStatementsAndKeepsTwoAfterwards) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);

  Burst burst;
  burst.start(100, [&](int) { return pool->execute("SELECT pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(waitUntil(
      [&] {
        auto st = pool->stats();
        return st.inUse == 20 && st.waiting + st.pipelined == 80 && lockWaiters(pg) == 20;
      },
      20s));
  EXPECT_EQ(pg.backendCount(), 20);
  // Behind each running statement at most kPipelineDepth - 1 more.
  EXPECT_LE(pool->stats().pipelined, 20 * static_cast<int>(db::Pool::kPipelineDepth - 1));
  EXPECT_EQ(burst.done(), 0);

  holder.unlock(1);
  ASSERT_TRUE(burst.waitDone(100));
  for (const auto& r : burst.finished()) EXPECT_TRUE(r) << r.error().message();

  // The surplus is closed once its idle grace has passed.
  ASSERT_TRUE(waitUntil([&] { return pool->stats().open == 2; }, 5s)) << pool->stats().open;
  auto st = pool->stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(st.inUse, 0);
  EXPECT_EQ(st.waiting, 0);
  EXPECT_EQ(st.openedTotal, 20);  // the 80 that waited ran on released connections
  EXPECT_EQ(st.closedTotal, 18);
  EXPECT_TRUE(waitUntil([&] { return pg.backendCount() == 2; }, 10s)) << pg.backendCount();
}

TEST(PoolLimitsTest, TwentyFirstStatementWaitsAndRunsOnTheFirstReleasedConnection) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 20);

  Burst parked;
  parked.start(20, [&](int i) {
    return pool->execute("SELECT pg_advisory_xact_lock_shared($1::int)", {std::int64_t{i + 1}});
  });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 20; }, 20s));
  // Parked longer than the pipeline window: nothing is queued behind them.
  std::this_thread::sleep_for(2 * db::Pool::kPipelineWindow);

  Burst extra;
  extra.start(1, [&](int) { return pool->execute("SELECT 1", {}); });
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }, 10s));
  EXPECT_EQ(extra.done(), 0);
  EXPECT_EQ(pg.backendCount(), 20);

  holder.unlock(7);  // lets exactly one parked statement finish
  ASSERT_TRUE(extra.waitDone(1));
  ASSERT_TRUE(extra.result(0)->ok()) << extra.result(0)->error().message();
  EXPECT_EQ(**extra.result(0), 1);
  // The released statement's own thread may be scheduled after the extra one's.
  EXPECT_TRUE(parked.waitDone(1));
  EXPECT_EQ(parked.done(), 1);
  ASSERT_TRUE(parked.result(6).has_value());
  EXPECT_EQ(pool->stats().openedTotal, 20);

  for (int k = 1; k <= 20; ++k) {
    if (k != 7) holder.unlock(k);
  }
  ASSERT_TRUE(parked.waitDone(20));
}

TEST(PoolLimitsTest, ReusesTheConnectionFreeLongestFirst) {
  PgServer pg;
  pg.sql("CREATE TABLE seen (n int GENERATED ALWAYS AS IDENTITY, pid int); ALTER TABLE seen OWNER TO natsapi");
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 2);

  // Two connections, released in a known order: first the one parked on lock 1.
  Burst burst;
  burst.start(2, [&](int i) {
    return pool->execute("INSERT INTO seen (pid) SELECT pg_backend_pid() FROM pg_advisory_xact_lock_shared($1::int)",
                         {std::int64_t{i + 1}});
  });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 2; }, 20s));
  holder.unlock(1);
  ASSERT_TRUE(burst.waitDone(1));
  holder.unlock(2);
  ASSERT_TRUE(burst.waitDone(2));
  const std::string firstFreed = pg.sql("SELECT pid FROM seen ORDER BY n LIMIT 1");
  const std::string secondFreed = pg.sql("SELECT pid FROM seen ORDER BY n OFFSET 1 LIMIT 1");
  ASSERT_NE(firstFreed, secondFreed);

  for (int i = 0; i < 4; ++i) {
    auto r = pool->execute("INSERT INTO seen (pid) VALUES (pg_backend_pid())", {});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(pg.sql("SELECT string_agg(pid::text, ',' ORDER BY n) FROM seen WHERE n > 2"),
            firstFreed + "," + secondFreed + "," + firstFreed + "," + secondFreed);
  EXPECT_EQ(pool->stats().openedTotal, 2);
}

}  // namespace
