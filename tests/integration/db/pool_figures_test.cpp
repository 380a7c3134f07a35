// What the pool tells monitoring: each statement's round trip, its connections
// by state, and the latest connection attempt's error.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

TEST(PoolFiguresTest, TimesEveryStatementButPingsAndKnowsTheLatestConnectionError) {
  PgServer pg;
  auto pool = makePool(pg);
  EXPECT_FALSE(pool->lastConnectError());
  ASSERT_FALSE(pool->ping());
  ASSERT_TRUE(pool->execute(";", {}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->execute("SELECT 1", {}));
  ASSERT_TRUE(pool->execute("SELECT pg_sleep(0.3)", {}));
  ASSERT_FALSE(pool->execute("SELECT no_such_column", {}));  // an answer too
  util::Histogram::Snapshot t = pool->statementDurations().snapshot();
  EXPECT_EQ(t.count, 6u);
  ASSERT_EQ(t.bounds[8], 0.25);
  EXPECT_EQ(t.buckets[8], 5u);  // <= 250 ms: all but the sleep, which cannot be shorter
  EXPECT_GE(t.sumSeconds, 0.3);
  EXPECT_FALSE(pool->lastConnectError());

  pg.stop();
  auto r = pool->execute("SELECT 1", {});
  ASSERT_FALSE(r);
  util::Error err = pool->lastConnectError();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_EQ(r.error(), err);  // the statement failed with the attempt's error
  EXPECT_EQ(pool->stats().opening, 0);

  pg.start();
  ASSERT_TRUE(pool->execute("SELECT 1", {}));
  EXPECT_FALSE(pool->lastConnectError());
}

TEST(PoolFiguresTest, ConnectionsBeingOpenedAreNotInUse) {
  Outcomes outcomes;  // outlives the pool, which fails what it still holds
  auto server = std::make_unique<SilentServer>();  // every attempt waits
  auto pool = makePool(server->conninfo());
  for (int i = 0; i < 9; ++i) pool->submit({{"SELECT 1", {}}}, outcomes.callback());
  ASSERT_TRUE(server->waitForClient());
  ASSERT_TRUE(waitUntil([&] { return pool->stats().opening > 0; }, 5s));
  const db::Pool::Stats s = pool->stats();
  EXPECT_GT(s.opening, 0);
  EXPECT_EQ(s.open, s.opening);  // counted against the limit
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.waiting, 9);
  server.reset();  // the attempts end at once
}

}  // namespace
