// What the pool tells monitoring: each statement's round trip and the latest
// connection attempt's error.

#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;

TEST(PoolFiguresTest, TimesEveryStatementAndKnowsTheLatestConnectionError) {
  PgServer pg;
  auto pool = makePool(pg);
  EXPECT_FALSE(pool->lastConnectError());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->execute("SELECT 1", {}));
  ASSERT_TRUE(pool->execute("SELECT pg_sleep(0.06)", {}));
  ASSERT_FALSE(pool->execute("SELECT no_such_column", {}));  // an answer too
  util::Histogram::Snapshot t = pool->statementDurations().snapshot();
  EXPECT_EQ(t.count, 6u);
  EXPECT_EQ(t.buckets[6], 5u);  // <= 50 ms: all but the sleep
  EXPECT_GE(t.sumSeconds, 0.06);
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

}  // namespace
