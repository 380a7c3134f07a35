// When the pool opens a connection, and when it notices that one it keeps free
// has been ended by the server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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

  // Back to back: the second waits at first for the first one's connection to
  // come back, then has one opened for it, with nothing else happening meanwhile
  // to wake the pool.
  Outcomes stuck;
  Outcomes quick;
  pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, stuck.callback());
  pool->submit({{"SELECT 1", {}}}, quick.callback());
  ASSERT_TRUE(waitUntil([&] { return quick.count() == 1; }, 10s));
  EXPECT_EQ(quick.firstFailure(), "");
  EXPECT_EQ(stuck.count(), 0u);
  EXPECT_EQ(pool->stats().openedTotal, 2);

  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return stuck.count() == 1; }, 10s));
  EXPECT_EQ(stuck.firstFailure(), "");
}

TEST(PoolOpeningTest, AStatementBehindAJobOfManyStatementsDoesNotWaitForAllOfThem) {
  // The job's next statement takes its connection again each time: the one
  // behind it gets a connection of its own instead of waiting for the end.
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());
  // Two seconds of steps: far longer than the wait and an opening take.
  constexpr int kSteps = 200;
  std::vector<db::Pool::Statement> steps(kSteps, db::Pool::Statement{"SELECT pg_sleep(0.01)", {}});
  Outcomes job;
  Outcomes quick;
  pool->submit(std::move(steps), job.callback());
  pool->submit({{"SELECT 1", {}}}, quick.callback());
  ASSERT_TRUE(waitUntil([&] { return quick.count() == 1; }, 20s));
  EXPECT_EQ(quick.firstFailure(), "");
  EXPECT_LT(job.count(), static_cast<std::size_t>(kSteps));
  ASSERT_TRUE(waitUntil([&] { return job.count() == kSteps; }, 20s));
  EXPECT_EQ(job.firstFailure(), "");
}

TEST(PoolOpeningTest, WhileAttemptsFailEachWaitingStatementGetsOneOfItsOwn) {
  // They fail with their attempts' errors in parallel, not one attempt after another.
  SilentServer server;
  auto pool = makePool(server.conninfo() + " connect_timeout=2");
  Outcomes outcomes;
  for (int i = 0; i < 8; ++i) pool->submit({{"SELECT 1", {}}}, outcomes.callback());
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() >= 1; }, 20s));
  // Asked for before the first failure was told.
  EXPECT_EQ(pool->stats().opening, 7);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 8; }, 30s));
  for (const auto& r : outcomes.all()) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timeout expired"), std::string::npos) << r.error().message();
  }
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
