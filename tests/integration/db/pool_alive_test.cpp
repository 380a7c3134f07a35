// The I/O thread's liveness probe: answered while idle, while statements run and
// while the database is down; not while the thread is stuck in a completion.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;

TEST(PoolAliveTest, AnsweredUnlessTheIoThreadIsStuckAlsoWithTheDatabaseDown) {
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->alive(1s)) << "idle";

  // Statements parked on a lock: the I/O thread waits for their answers, which
  // is no fault of its own.
  LockHolder holder(pg);
  holder.lock(1, 1);
  Burst burst;
  burst.start(5, [&](int) { return pool->execute("SELECT pg_advisory_xact_lock_shared(1)", {}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return lockWaiters(pg) == 5; }, 20s));
  EXPECT_TRUE(pool->alive(1s)) << "waiting for answers";
  holder.unlock(1);
  ASSERT_TRUE(burst.waitDone(5));

  // Completions run on the I/O thread: one that does not return holds it.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  pool->submit({db::Pool::Statement{"SELECT 1", {}}}, [&](const db::Pool::Outcome&) {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  EXPECT_FALSE(pool->alive(100ms));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(pool->alive(1s));

  pg.stop();
  EXPECT_FALSE(pool->execute("SELECT 1", {}));
  EXPECT_TRUE(pool->alive(1s)) << "database down";
}

}  // namespace
