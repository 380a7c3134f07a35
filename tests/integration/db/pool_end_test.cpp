// The pool's end and its connection attempts: statements submitted while it ends
// are failed, an attempt on a silent server has a time limit and is not waited for
// before the statements are failed, and a completion holding the last reference
// does not bring the process down.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "db_test_util.h"
#include "support/thread_state.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

// Threads of this process named as the pool names its own.
int poolThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("pg-", 0) == 0) ++n;
  }
  return n;
}

TEST(PoolEndTest, AStatementSubmittedByACompletionWhileThePoolEndsFailsWithPoolClosed) {
  PgServer pg;
  auto pool = makePool(pg, "disable", 1);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Outcomes first;
  Outcomes second;
  db::Pool* raw = pool.get();  // a completion must not own the pool
  pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, [&, raw](const db::Pool::Outcome& outcome) {
    first.callback()(outcome);
    raw->submit({{"SELECT 2", {}}}, second.callback());
  });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1; }, 20s));

  pool.reset();
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(first.firstFailure(), "database pool closed");
  ASSERT_EQ(second.count(), 1u);
  EXPECT_EQ(second.firstFailure(), "database pool closed");
}

TEST(PoolEndTest, ASubmitterWaitingForRoomWhenThePoolEndsGetsPoolClosed) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Outcomes parked;
  for (std::size_t i = 0; i < db::Pool::kMaxPending; ++i) {
    pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, parked.callback());
  }
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 20; }, 20s));
  Outcomes late;
  std::atomic<bool> returned{false};
  db::Pool* raw = pool.get();
  std::atomic<pid_t> tid{0};
  std::jthread submitter([&, raw] {
    tid = testsupport::currentTid();
    raw->submit({{"SELECT 1", {}}}, late.callback());  // waits for room
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return tid.load() != 0; }, 5s));
  ASSERT_TRUE(testsupport::blockedIn(tid, SYS_futex)) << "the submitter does not wait";
  ASSERT_FALSE(returned);

  pool.reset();
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }, 10s));
  EXPECT_EQ(parked.count(), db::Pool::kMaxPending);
  ASSERT_EQ(late.count(), 1u);
  EXPECT_EQ(late.firstFailure(), "database pool closed");
}

TEST(PoolEndTest, AnAttemptOnASilentServerFailsItsStatementOnceItsTimeLimitPasses) {
  // The string sets no connect_timeout: the pool's own limit applies.
  SilentServer server;
  auto pool = makePool(server.conninfo(), 1);
  Burst burst;
  burst.start(1, [&](int) { return pool->execute("SELECT 1", {}); });
  ASSERT_TRUE(burst.waitDone(1, 25s));
  auto r = *burst.result(0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout expired"), std::string::npos) << r.error().message();
}

TEST(PoolEndTest, EndingThePoolFailsItsStatementsWithoutWaitingForAConnectionAttempt) {
  SilentServer server;
  auto pool = makePool(server.conninfo(), 1);
  Outcomes outcomes;
  pool->submit({{"SELECT 1", {}}}, outcomes.callback());
  ASSERT_TRUE(server.waitForClient());

  std::atomic<bool> ended{false};
  std::jthread ender([&] {
    pool.reset();
    ended = true;
  });
  // Well before the attempt's time limit.
  EXPECT_TRUE(waitUntil([&] { return outcomes.count() == 1; }, 3s));
  EXPECT_EQ(outcomes.firstFailure(), "database pool closed");
  // The end itself waits for the attempt, which has a time limit.
  if (!waitUntil([&] { return ended.load(); }, 25s)) {
    ADD_FAILURE() << "the pool's end waits for a connection attempt for ever";
    std::abort();  // the ender cannot be joined
  }
}

TEST(PoolEndTest, ACompletionHoldingTheLastReferenceEndsThePoolOnAnotherThread) {
  PgServer pg;
  struct Case {
    const char* name;
    std::string conninfo;
    bool succeeds;  // released on the I/O thread after an answer, or on an opener after a failed attempt
  };
  const Case cases[] = {
      {"after an answer", db::buildConnString(settingsFor(pg, "disable")), true},
      {"after a failed connection attempt",
       "host=127.0.0.1 port=" + std::to_string(testsupport::freePort()) + " user=u dbname=d sslmode=disable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool(c.conninfo, 1);
    std::weak_ptr<db::Pool> watch = pool;
    std::atomic<int> calls{0};
    std::atomic<bool> succeeded{false};
    // The completion waits until the test has let go of its own reference, so
    // that it surely holds the last one, however fast the outcome comes.
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    pool->submit({{"SELECT 1", {}}}, [owner = pool, released, &calls, &succeeded](const db::Pool::Outcome& o) {
      released.wait();
      succeeded = static_cast<bool>(o);
      ++calls;
    });
    pool.reset();
    letGo.set_value();

    ASSERT_TRUE(waitUntil([&] { return watch.expired() && poolThreads() == 0; }, 20s)) << poolThreads();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(succeeded, c.succeeds);
  }
}

}  // namespace
