// When the pool opens a connection, and when it notices that one it keeps free
// has been ended by the server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

TEST(PoolOpeningTest, StatementsArrivingTogetherShareTheConnectionsBeingOpened) {
  // Eight at once, as check-ins that came in one read: an attempt authenticates
  // for longer than the eight take on one connection.
  PgServer pg;
  auto pool = makePool(pg);
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    pool->submit({{"SELECT 1", {}}}, [&](const db::Pool::Outcome& r) {
      if (!r) ++failed;
      ++finished;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return finished == 8; }, 20s)) << finished;
  EXPECT_EQ(failed, 0);
  // One for the eight, and at most one more asked for while the first ran.
  EXPECT_LE(pool->stats().openedTotal, 2);
}

TEST(PoolOpeningTest, AStatementBehindOneStuckOnALockGetsAConnectionOfItsOwn) {
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());  // one connection, free
  LockHolder holder(pg);
  holder.lock(1, 1);

  Burst stuck;
  stuck.start(1, [&](int) { return pool->execute("SELECT pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1; }, 20s));
  // Submitted at once behind it, it waits at first for that connection to come
  // back, then has one opened for it: nothing else happens meanwhile to wake the pool.
  auto r = pool->execute("SELECT 1", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stuck.done(), 0);
  EXPECT_EQ(pool->stats().openedTotal, 2);

  holder.unlock(1);
  ASSERT_TRUE(stuck.waitDone(1));
  EXPECT_TRUE(*stuck.result(0));
}

TEST(PoolOpeningTest, AFreeConnectionEndedByTheServerIsClosedAtOnce) {
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());
  ASSERT_EQ(pool->stats().idle, 1);

  pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + pg.user() + "'");
  // Noticed without a statement meeting it.
  ASSERT_TRUE(waitUntil([&] { return pool->stats().open == 0; }, 5s)) << pool->stats().open;
  EXPECT_EQ(pool->stats().closedTotal, 1);

  auto r = pool->execute("SELECT 1", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pool->stats().openedTotal, 2);
}

}  // namespace
