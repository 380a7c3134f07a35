// A stop that cannot wait for the database: nothing more is sent, each statement
// sent is cancelled at the server in its turn, and what could not be cancelled
// is counted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "support/thread_state.h"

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

// A batch may send its statement itself while the I/O thread goes round
// (between taking the queue and looking whether to cancel). A stop that asks
// then must still count that statement, or wait for its cancel: it has reached
// the server. The moment is pinned by running the batch in a completion, which
// the I/O thread calls just there, with the server taking no cancel requests.
TEST(PoolCancelTest, AStatementABatchSentAsTheStopBeganIsCounted) {
  PgServer pg;
  pg.sql("CREATE TABLE held (n int); GRANT INSERT ON held TO " + pg.user());
  Outcomes warm;
  Outcomes outcomes;
  auto pool = makePool(pg, "disable", 2);
  LockHolder holder(pg);
  holder.lock(1, 2);
  // Two connections open, then free; the I/O thread's id from a completion.
  std::atomic<pid_t> ioTid{0};
  for (int i = 0; i < 2; ++i) {
    pool->submit({{"SELECT pg_advisory_xact_lock_shared(2)", {}}}, [&](const db::Pool::Outcome& o) {
      ioTid = testsupport::currentTid();
      warm.callback()(o);
    });
  }
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 2; }, 20s));
  holder.unlock(2);
  ASSERT_TRUE(waitUntil([&] { return warm.count() == 2; }, 20s));
  ASSERT_EQ(warm.firstFailure(), "");
  ASSERT_TRUE(testsupport::blockedIn(ioTid.load(), SYS_epoll_wait)) << "the I/O thread does not sleep";

  struct Resume {
    pid_t pid;
    bool stopped = false;
    ~Resume() {
      if (stopped) ::kill(pid, SIGCONT);
    }
  } resume{pg.pid()};
  std::atomic<pid_t> cancellerTid{0};
  std::optional<std::size_t> unknown;
  std::jthread canceller;
  std::atomic<bool> asked{false};
  // Refused by libpq, not sent: the I/O thread ends it on its next round, and
  // its completion runs where the round has taken the queue.
  std::vector<db::Param> tooMany(70'000, db::Param{std::string("1")});
  {
    db::Pool::Batch batch(*pool);
    pool->submit({{"SELECT 1", std::move(tooMany)}}, [&](const db::Pool::Outcome&) {
      {
        db::Pool::Batch late(*pool);
        pool->submit({{kHeldInsert, {std::int64_t{1}}}}, outcomes.callback());
      }
      ::kill(resume.pid, SIGSTOP);  // its sessions go on; cancel requests are not answered
      resume.stopped = true;
      canceller = std::jthread([&] {
        cancellerTid = testsupport::currentTid();
        unknown = pool->cancelSent(500ms);
      });
      // Asked, and waiting for the I/O thread.
      ASSERT_TRUE(waitUntil([&] { return cancellerTid.load() != 0; }, 10s));
      EXPECT_TRUE(testsupport::blockedIn(cancellerTid.load(), SYS_futex));
      asked = true;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return asked.load(); }, 20s));
  canceller.join();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, 1u) << "a statement sent and unanswered is not counted";
  ::kill(resume.pid, SIGCONT);
  resume.stopped = false;
  // It was sent: cancelled now, or run once the lock is let go.
  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 1; }, 20s));
  const auto all = outcomes.all();
  EXPECT_TRUE(all[0] || all[0].error().message() == "ERROR:  canceling statement due to user request")
      << all[0].error().message();
}

}  // namespace
