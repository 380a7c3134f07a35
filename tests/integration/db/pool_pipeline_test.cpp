// Statements sent behind a running one when every connection is taken: each still
// its own transaction with its own outcome, never behind one that is stuck, and
// retried like any other when the connection breaks; a backlog fills every
// pipeline and goes out in batches, over TCP and over a local socket alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "db_test_util.h"
#include "support/pgbouncer.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

// Keeps the pool to between one and three connections, so that a statement submitted while they
// are busy has to go behind a running one or wait. Statements go in through asynchronous submits,
// and their results collect in an Outcomes object. Polling the pool's counters and the server's
// lock waiters confirms each stage before the next step is taken. The tests then read the table
// through pg.sql, outside the pool, and compare what was stored with what the callbacks were told.
void submitOne(db::Pool& pool, const std::string& sql, Outcomes& outcomes) {
  pool.submit({{sql, {}}}, outcomes.callback());
}

TEST(PoolPipelineTest, GoesBehindAMovingStatementButNotBehindAStuckOne) {
  PgServer pg;
  pg.sql("CREATE TABLE seen (n int GENERATED ALWAYS AS IDENTITY, v text); ALTER TABLE seen OWNER TO natsapi");
  auto pool = makePool(pg, "disable", 1);
  LockHolder holder(pg);
  // While this lock is held, 'a' cannot finish, and with a single connection neither 'b' nor 'c'
  // has anywhere else to run.
  holder.lock(1, 1);

  Outcomes outcomes;
  submitOne(*pool, "INSERT INTO seen (v) SELECT 'a' FROM pg_advisory_xact_lock_shared(1)", outcomes);
  submitOne(*pool, "INSERT INTO seen (v) VALUES ('b')", outcomes);  // sent behind 'a' at once
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1 && pool->stats().pipelined == 1; }, 20s));
  EXPECT_EQ(pool->stats().waiting, 0);

  std::this_thread::sleep_for(2 * db::Pool::kPipelineWindow);  // 'a' is stuck now
  submitOne(*pool, "INSERT INTO seen (v) VALUES ('c')", outcomes);
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }, 10s));
  // 'b' was sent before the window ran out and stays where it is. A 2 here would mean that 'c' had
  // been put behind the stuck statement.
  EXPECT_EQ(pool->stats().pipelined, 1);

  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 3; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  // The identity column numbers rows as they are inserted, so this string also proves that
  // submission order survived the change from pipelining to waiting.
  EXPECT_EQ(pg.sql("SELECT string_agg(v, ',' ORDER BY n) FROM seen"), "a,b,c");
  EXPECT_EQ(pool->stats().openedTotal, 1);
}

TEST(PoolPipelineTest, AFailingStatementLeavesTheOnesAroundItAlone) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  auto pool = makePool(pg, "disable", 1);
  ASSERT_FALSE(pool->ping());

  Outcomes outcomes;
  // The 50 ms sleep keeps the connection busy while the next four are submitted, so that they can
  // line up behind a running statement.
  submitOne(*pool, "INSERT INTO t SELECT 1 FROM pg_sleep(0.05)", outcomes);
  submitOne(*pool, "SELEC 2", outcomes);
  submitOne(*pool, "INSERT INTO t VALUES (3)", outcomes);
  // A different failure from the one above: the grammar accepts this statement, but the literal
  // cannot be converted to the column's type.
  submitOne(*pool, "INSERT INTO t VALUES ('four')", outcomes);
  submitOne(*pool, "INSERT INTO t VALUES (5)", outcomes);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 5; }, 20s));

  const auto all = outcomes.all();
  EXPECT_TRUE(all[0]) << all[0].error().message();
  ASSERT_FALSE(all[1]);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the message begins with this text.
  EXPECT_EQ(all[1].error().message().rfind("ERROR:  syntax error at or near \"SELEC\"", 0), 0u)
      << all[1].error().message();
  EXPECT_TRUE(all[2]) << all[2].error().message();
  ASSERT_FALSE(all[3]);
  EXPECT_EQ(all[3].error().message().rfind("ERROR:  invalid input syntax for type integer: \"four\"", 0), 0u)
      << all[3].error().message();
  EXPECT_TRUE(all[4]) << all[4].error().message();
  // In one shared implicit transaction the syntax error would have undone 1 and kept 3 and 5 from
  // running.
  EXPECT_EQ(pg.sql("SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,3,5");
  const auto st = pool->stats();
  EXPECT_EQ(st.openedTotal, 1);
  EXPECT_EQ(st.closedTotal, 0);
}

TEST(PoolPipelineTest, ATerminatedBackendRunsTheStatementAndTheOneBehindItAgainOnce) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  auto pool = makePool(pg, "disable", 1);
  LockHolder holder(pg);
  holder.lock(1, 1);

  Outcomes outcomes;
  // The insert needs the lock before it can produce its row, so terminating the backend while it
  // is parked leaves nothing stored, and the second run cannot duplicate it.
  submitOne(*pool, "INSERT INTO t SELECT 1 FROM pg_advisory_xact_lock_shared(1)", outcomes);
  submitOne(*pool, "INSERT INTO t VALUES (2)", outcomes);
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1 && pool->stats().pipelined == 1; }, 20s));
  const std::string first = pg.sql("SELECT pid FROM pg_stat_activity WHERE usename = 'natsapi'");
  pg.sql("SELECT pg_terminate_backend(" + first + ")");

  // Both go to a new connection, the first parks on the lock again.
  ASSERT_TRUE(waitUntil(
      [&] {
        return lockWaiters(pg) == 1 && pg.sql("SELECT pid FROM pg_stat_activity WHERE usename = 'natsapi'") != first;
      },
      20s));
  // The break is not reported to either callback while the second run is still pending.
  EXPECT_EQ(outcomes.count(), 0u);
  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 2; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  // A statement that had been stored by both runs would show up twice, as in "1,1,2".
  EXPECT_EQ(pg.sql("SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,2");
  EXPECT_EQ(pool->stats().openedTotal, 2);
}

TEST(PoolPipelineTest, ABacklogFillsEveryPipelineAndEachStatementRunsOnceOnItsOwn) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  // libpq takes a host that starts with a slash as the directory of a Unix socket, so the same
  // settings serve both transports.
  for (const std::string& host : {pg.host(), pg.socketDir()}) {
    SCOPED_TRACE(host);
    // Both passes use the same table. Rows left by the first would make the second count 6000
    // instead of 3000.
    pg.sql("TRUNCATE t");
    constexpr int kConnections = 3;
    auto pool = makePool(db::buildConnString(settingsFor(pg, "disable", host)), kConnections);
    ASSERT_FALSE(pool->ping());

    constexpr int kStatements = 3000;
    Outcomes outcomes;
    std::atomic<int> mostPipelined = 0;
    // Samples from its own thread because the main one is busy submitting. A peak between two
    // samples can be missed, so the value is a lower bound of the real maximum.
    std::jthread watcher([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int now = pool->stats().pipelined;
        if (now > mostPipelined) mostPipelined = now;
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < kStatements; ++i) {
      pool->submit({{"INSERT INTO t VALUES ($1::int)", {std::int64_t{i}}}}, outcomes.callback());
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes.count() == kStatements; }, 60s)) << outcomes.count();
    watcher.request_stop();
    EXPECT_EQ(outcomes.firstFailure(), "");
    // Pipelines are refilled beyond half, up to the depth.
    EXPECT_GT(mostPipelined, kConnections * static_cast<int>(db::Pool::kPipelineDepth / 2));
    // The running statement is not counted as pipelined, hence one less than the depth for each
    // connection.
    EXPECT_LE(mostPipelined, kConnections * static_cast<int>(db::Pool::kPipelineDepth - 1));
    // xmin is the id of the transaction that inserted the row. With 3000 rows, 3000 distinct
    // values rule out lost or repeated statements, and 3000 distinct xmin values rule out two
    // statements sharing a transaction.
    EXPECT_EQ(pg.sql("SELECT count(*) || ' ' || count(DISTINCT v) || ' ' || count(DISTINCT xmin::text) FROM t"),
              "3000 3000 3000");
    EXPECT_EQ(pool->stats().openedTotal, kConnections);
  }
}

TEST(PoolPipelineTest, PipelinedStatementsPassThroughPgbouncerAsTransactionsOfTheirOwn) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  testsupport::PgBouncer bouncer(pg, {.serverPoolSize = 2});
  db::ConnSettings settings = settingsFor(pg, "disable", bouncer.host());
  settings.port = bouncer.port();
  auto pool = makePool(db::buildConnString(settings), 2);

  constexpr int kStatements = 200;
  Outcomes outcomes;
  int mostPipelined = 0;
  for (int i = 0; i < kStatements; ++i) {
    // Sleeping a millisecond in each statement slows the two connections down enough for a backlog
    // to form.
    pool->submit({{"INSERT INTO t SELECT $1::int FROM pg_sleep(0.001)", {std::int64_t{i}}}}, outcomes.callback());
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        // Sampled as a side effect of polling for completion, so the maximum is only what the
        // polls happened to see.
        mostPipelined = std::max(mostPipelined, pool->stats().pipelined);
        return outcomes.count() == kStatements;
      },
      30s))
      << outcomes.count();
  EXPECT_EQ(outcomes.firstFailure(), "");
  // Without this check the test would also pass if the statements had merely taken turns and none
  // had been pipelined.
  EXPECT_GT(mostPipelined, 0);
  // Each row written by a transaction of its own.
  EXPECT_EQ(pg.sql("SELECT count(*) || ' ' || count(DISTINCT v) || ' ' || count(DISTINCT xmin::text) FROM t"),
            "200 200 200");
}

}  // namespace
