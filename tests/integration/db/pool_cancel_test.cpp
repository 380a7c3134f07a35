// A stop that cannot wait for the database: nothing more is sent, each statement
// sent is cancelled at the server in its turn, and what could not be cancelled
// is counted.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeldInsert =
    "INSERT INTO held SELECT $1::int FROM (SELECT pg_advisory_xact_lock_shared(1)) l";
constexpr int kStatements = 20;  // beyond what two connections take, pipelined

TEST(PoolCancelTest, SendsNothingMoreAndCancelsEachStatementSentInTurn) {
  struct Case {
    const char* name;
    bool serverTakesCancels;
  };
  for (const Case c : {Case{"the server takes the requests", true}, Case{"the server takes none", false}}) {
    SCOPED_TRACE(c.name);
    PgServer pg;
    pg.sql("CREATE TABLE held (n int); GRANT INSERT ON held TO " + pg.user());
    Outcomes outcomes;  // outlives the pool, which fails what it still holds
    auto pool = makePool(pg, "disable", 2);
    LockHolder holder(pg);
    holder.lock(1, 1);
    // In order: two running, some pipelined behind them, the rest waiting.
    for (int i = 0; i < kStatements; ++i) pool->submit({{kHeldInsert, {std::int64_t{i}}}}, outcomes.callback());
    ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 2; }, 20s));

    if (!c.serverTakesCancels) ::kill(pg.pid(), SIGSTOP);  // its sessions go on; nothing new is answered
    const auto asked = Clock::now();
    const std::size_t unknown = pool->cancelSent(500ms);
    const auto took = Clock::now() - asked;
    if (!c.serverTakesCancels) ::kill(pg.pid(), SIGCONT);
    EXPECT_LT(took, 1s);
    // The statements sent: the first ones submitted.
    std::size_t sent = unknown;
    if (c.serverTakesCancels) {
      EXPECT_EQ(unknown, 0u);
      sent = outcomes.count();
      for (const auto& o : outcomes.all()) {
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), "ERROR:  canceling statement due to user request");
      }
    } else {
      EXPECT_GE(took, 500ms);
    }
    EXPECT_GE(sent, 2u);

    // Let go: the statements sent end one way or the other, and those never
    // sent are not sent now.
    holder.unlock(1);
    EXPECT_TRUE(waitUntil([&] { return outcomes.count() == sent; }, 10s)) << outcomes.count();
    EXPECT_EQ(pg.sql("SELECT count(*) FROM held WHERE n >= " + std::to_string(sent)), "0");
    if (c.serverTakesCancels) {
      EXPECT_EQ(pg.sql("SELECT count(*) FROM held"), "0");
    }
    pool.reset();
    const auto all = outcomes.all();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kStatements));
    for (std::size_t i = sent; i < all.size(); ++i) {
      ASSERT_FALSE(all[i]);
      EXPECT_EQ(all[i].error().message(), "database pool closed");
    }
  }
}

}  // namespace
