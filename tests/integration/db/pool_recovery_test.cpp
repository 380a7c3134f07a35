// Broken connections: server restarts, terminated backends, errors that are not retried.

#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

// Breaks connections at known moments, while they are free, running a statement or have others
// waiting for them, by stopping the server or terminating backends. Callers should then see either
// nothing at all, because the statement ran again on a new connection, or the error of the failed
// connection attempt. An advisory lock parks statements so that the break hits them midway. The
// opened and closed totals tell a replaced connection from a kept one, and the last test shows
// that ordinary SQL errors replace none.
constexpr const char* kRefused = "Connection refused";

TEST(PoolRecoveryTest, FailsWithTheNetworkErrorWhileDownAndRecoversAfterRestart) {
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());
  {
    // Two free connections that the restart will break.
    Burst burst;
    // Each statement sleeps for 100 ms so that the two overlap and the pool needs a second
    // connection beside the one the ping opened.
    burst.start(2, [&](int) { return pool->execute("SELECT pg_sleep(0.1)", {}); });
    ASSERT_TRUE(burst.waitDone(2));
  }
  ASSERT_EQ(pool->stats().idle, 2);

  pg.stop();
  // Repeated so that the calls made after the broken connections are gone fail in the same way as
  // the first.
  for (int i = 0; i < 3; ++i) {
    auto r = pool->execute("SELECT 1", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(kRefused), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(pool->stats().open, 0);

  pg.start();
  for (int i = 0; i < 3; ++i) {
    auto r = pool->execute("SELECT 1", {});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The three calls ran one after another, so the first one's connection served the other two.
  EXPECT_EQ(pool->stats().open, 1);
}

TEST(PoolRecoveryTest, StatementsWaitingWhenTheServerGoesAwayAllFail) {
  PgServer pg;
  auto pool = makePool(pg, "disable", 1);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Burst burst;
  burst.start(4, [&](int) { return pool->execute("SELECT pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(waitUntil(
      [&] {
        auto st = pool->stats();
        // With one connection, one statement parks on the lock and three are left over. How many
        // of those are pipelined and how many wait depends on timing, so only the sum is checked.
        return st.waiting + st.pipelined == 3 && lockWaiters(pg) == 1;
      },
      20s));

  pg.stop();
  ASSERT_TRUE(burst.waitDone(4));
  // Depending on the moment, "shutting down" or "Connection refused": either way the
  // error of a connection attempt, the waiters' ones made by the pool for them.
  const std::string attemptFailed =
      "connection to server at \"127.0.0.1\", port " + std::to_string(pg.port()) + " failed: ";
  for (const auto& r : burst.finished()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(attemptFailed, 0), 0u) << r.error().message();
  }
  auto st = pool->stats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.waiting, 0);
}

TEST(PoolRecoveryTest, RunsAgainTransparentlyWhenItsIdleBackendWasTerminated) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());
  // The count confirms that exactly one backend was hit, the one behind the ping's connection.
  ASSERT_EQ(pg.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'natsapi'"), "1");
  // pg_terminate_backend only sends a signal, so the test waits until the backend has really gone
  // before it uses the pool.
  ASSERT_TRUE(waitUntil([&] { return pg.backendCount() == 0; }, 10s));

  auto r = pool->execute("INSERT INTO t VALUES ($1)", {std::int64_t{5}});
  ASSERT_TRUE(r) << r.error().message();
  // The value of a successful result is the number of rows affected.
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(pg.sql("SELECT string_agg(v::text, ',') FROM t"), "5");
  auto st = pool->stats();
  EXPECT_EQ(st.openedTotal, 2);
  EXPECT_EQ(st.closedTotal, 1);
  EXPECT_EQ(st.idle, 1);
}

TEST(PoolRecoveryTest, RunsAgainWhenItsBackendIsTerminatedMidStatement) {
  PgServer pg;
  pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Burst burst;
  // The row depends on getting the lock, so a backend terminated during the wait has stored
  // nothing and the statement can run again without a duplicate.
  burst.start(1, [&](int) { return pool->execute("INSERT INTO t SELECT 1 FROM pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1; }, 20s));
  const std::string first = pg.sql("SELECT pid FROM pg_stat_activity WHERE usename = 'natsapi'");
  pg.sql("SELECT pg_terminate_backend(" + first + ")");

  // The second attempt, on a new backend, parks on the same lock.
  ASSERT_TRUE(waitUntil(
      [&] {
        return lockWaiters(pg) == 1 &&
               pg.sql("SELECT pid FROM pg_stat_activity WHERE usename = 'natsapi'") != first;
      },
      20s));
  // The caller is still blocked in execute and has not been told of the break.
  EXPECT_EQ(burst.done(), 0);
  holder.unlock(1);
  ASSERT_TRUE(burst.waitDone(1));
  auto r = *burst.result(0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pg.sql("SELECT count(*) FROM t"), "1");
  EXPECT_EQ(pool->stats().openedTotal, 2);
}

TEST(PoolRecoveryTest, OtherErrorsReturnAtOnceAndKeepTheConnection) {
  PgServer pg;
  pg.sql("CREATE TABLE t (id text, v int); ALTER TABLE t OWNER TO natsapi; INSERT INTO t VALUES ('a', 1)");
  auto pool = makePool(pg);

  struct Case {
    const char* sql;
    std::vector<db::Param> params;
    const char* error;
  };
  // Each case fails for a different reason: grammar, a parameter value that does not convert, a
  // missing table, and too few parameters. Only the start of the message is compared, since more
  // text may follow.
  const Case cases[] = {
      {"SELEC 1", {}, "ERROR:  syntax error at or near \"SELEC\""},
      {"UPDATE t SET v = $1 WHERE id = $2", {std::string("abc"), std::string("a")},
       "ERROR:  invalid input syntax for type integer: \"abc\""},
      {"UPDATE missing SET v = 1", {}, "ERROR:  relation \"missing\" does not exist"},
      {"SELECT $1::int", {}, "ERROR:  bind message supplies 0 parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->execute(c.sql, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // libpq ends its error messages with a newline, which must not reach the caller.
    EXPECT_NE(r.error().message().back(), '\n');
  }
  auto none = pool->execute("UPDATE t SET v = $1 WHERE id = $2", {std::int64_t{2}, std::string("nobody")});
  ASSERT_TRUE(none) << none.error().message();
  // An update that matches no row is a success with a count of 0, not an error.
  EXPECT_EQ(*none, 0);
  auto one = pool->execute("UPDATE t SET v = $1 WHERE id = $2", {std::int64_t{2}, std::string("a")});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1);

  auto st = pool->stats();
  // Four failures and two successes all ran on the same connection: an error the server answers
  // with does not cost the pool its connection.
  EXPECT_EQ(st.openedTotal, 1);
  EXPECT_EQ(st.closedTotal, 0);
}

}  // namespace
