// Submitting without waiting: order within a submission, room for submitters,
// and what the pool's end does to statements still queued.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

TEST(PoolSubmitTest, StatementsOfOneSubmissionRunInTurnWhateverTheirOutcome) {
  PgServer pg;
  pg.sql("CREATE TABLE seen (n int GENERATED ALWAYS AS IDENTITY, v text); ALTER TABLE seen OWNER TO natsapi");
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);

  Outcomes outcomes;
  std::vector<db::Pool::Statement> statements;
  statements.push_back({"INSERT INTO seen (v) SELECT 'first' FROM pg_advisory_xact_lock_shared(1)", {}});
  statements.push_back({"INSERT INTO seen (v) VALUES ($1)", {std::string("nul\0byte", 8)}});
  statements.push_back({"INSERT INTO seen (v) VALUES ($1::int)", {std::string("x")}});
  statements.push_back({"INSERT INTO seen (v) VALUES ('last')", {}});
  pool->submit(std::move(statements), outcomes.callback());  // returns while the first waits

  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 1; }, 20s));
  EXPECT_EQ(outcomes.count(), 0u);
  EXPECT_EQ(pg.backendCount(), 1);  // the others wait for the first, not for another connection

  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 4; }, 20s)) << outcomes.count();
  const auto all = outcomes.all();
  ASSERT_TRUE(all[0]) << all[0].error().message();
  EXPECT_EQ(*all[0], 1);
  ASSERT_FALSE(all[1]);
  EXPECT_EQ(all[1].error().message(), "parameter $1 contains a NUL byte");
  ASSERT_FALSE(all[2]);
  EXPECT_EQ(all[2].error().message().rfind("ERROR:  invalid input syntax for type integer: \"x\"", 0), 0u)
      << all[2].error().message();
  ASSERT_TRUE(all[3]) << all[3].error().message();
  EXPECT_EQ(pg.sql("SELECT string_agg(v, ',' ORDER BY n) FROM seen"), "first,last");
}

TEST(PoolSubmitTest, AParameterWithANulByteFailsAndNothingIsStored) {
  // Cut at the NUL, the text would store something else than was given.
  PgServer pg;
  pg.sql("CREATE TABLE seen (v text); ALTER TABLE seen OWNER TO natsapi");
  auto pool = makePool(pg);
  auto r = pool->execute("INSERT INTO seen VALUES ($1)", {std::string("2.0\0-beta", 9)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parameter $1 contains a NUL byte");
  EXPECT_EQ(pg.sql("SELECT count(*) FROM seen"), "0");
}

TEST(PoolSubmitTest, SubmitWaitsForRoomOnceTheLimitIsQueuedOrRunning) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 1);

  std::atomic<int> finished{0};
  auto count = [&](const db::Pool::Outcome&) { ++finished; };
  std::atomic<bool> filled{false};
  std::atomic<bool> extraReturned{false};
  std::jthread submitter([&] {
    for (std::size_t i = 0; i < db::Pool::kMaxPending; ++i) {
      pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, count);
    }
    filled = true;
    pool->submit({{"SELECT 1", {}}}, count);
    extraReturned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return filled && lockWaiters(pg) == 20; }, 20s));
  const auto st = pool->stats();
  EXPECT_EQ(st.waiting + st.pipelined, static_cast<int>(db::Pool::kMaxPending) - 20);
  std::this_thread::sleep_for(200ms);  // long enough for a submit that does not wait to return
  EXPECT_FALSE(extraReturned);
  EXPECT_EQ(finished, 0);

  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return finished == static_cast<int>(db::Pool::kMaxPending) + 1; }, 20s))
      << finished;
  EXPECT_TRUE(extraReturned);
}

TEST(PoolSubmitTest, HasRoomUntilTheLimitIsTakenAndAgainOnceNobodyWaitsForIt) {
  PgServer pg;
  auto pool = makePool(pg);
  LockHolder holder(pg);
  holder.lock(1, 2);

  // 100 statements parked on lock 1 ahead of the rest, parked on lock 2.
  constexpr int kFirst = 100;
  std::atomic<int> finished{0};
  auto count = [&](const db::Pool::Outcome&) { ++finished; };
  EXPECT_TRUE(pool->hasRoom());
  for (std::size_t i = 0; i + 1 < db::Pool::kMaxPending; ++i) {
    pool->submit({{"SELECT pg_advisory_xact_lock_shared($1::int)", {std::int64_t{i < kFirst ? 1 : 2}}}}, count);
  }
  EXPECT_TRUE(pool->hasRoom());  // one statement short of the limit
  pool->submit({{"SELECT pg_advisory_xact_lock_shared(2)", {}}}, count);
  EXPECT_FALSE(pool->hasRoom());

  std::atomic<bool> extraReturned{false};
  std::jthread waiter([&] {
    pool->submit({{"SELECT 1", {}}}, count);
    extraReturned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg) == 20; }, 20s));
  // Below the limit but above half of it: the waiter still waits, and a new
  // submit would queue behind it.
  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return finished == kFirst; }, 20s)) << finished;
  EXPECT_FALSE(extraReturned);
  EXPECT_FALSE(pool->hasRoom());

  holder.unlock(2);
  ASSERT_TRUE(waitUntil([&] { return finished == static_cast<int>(db::Pool::kMaxPending) + 1; }, 20s))
      << finished;
  EXPECT_TRUE(extraReturned);
  EXPECT_TRUE(pool->hasRoom());
}

TEST(PoolSubmitTest, ManySubmittersPastTheLimitAllGetThrough) {
  // Submitters take turns at the limit: none may be left waiting once room is made.
  PgServer pg;
  auto pool = makePool(pg, "disable", 4);
  constexpr int kThreads = 16;
  constexpr int kEach = 400;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          pool->submit({{"SELECT 1", {}}}, [&](const db::Pool::Outcome& o) {
            if (o) ++ok;
          });
        }
      });
    }
    if (!waitUntil([&] { return ok == kThreads * kEach; }, 30s)) {
      ADD_FAILURE() << ok << " of " << kThreads * kEach << " statements ran";
      std::abort();  // the submitters cannot be joined
    }
  }
}

TEST(PoolSubmitTest, TheEndOfThePoolFailsWhatIsStillQueuedOrRunning) {
  PgServer pg;
  auto pool = makePool(pg, "disable", 1);
  LockHolder holder(pg);
  holder.lock(1, 1);
  Outcomes outcomes;
  pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}, {"SELECT 2", {}}}, outcomes.callback());
  pool->submit({{"SELECT 3", {}}}, outcomes.callback());
  ASSERT_TRUE(waitUntil(
      [&] {
        auto st = pool->stats();
        return lockWaiters(pg) == 1 && st.waiting + st.pipelined == 1;
      },
      20s));

  pool.reset();
  const auto all = outcomes.all();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& outcome : all) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "database pool closed");
  }
}

}  // namespace
