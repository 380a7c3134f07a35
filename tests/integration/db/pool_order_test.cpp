// Order keys and shared statements: submissions of one key run one at a time in
// submission order; submissions waiting together share one statement, each hears
// its own outcome, a refused group runs each member alone, and a deadlocked group
// runs again instead of failing.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

// INSERT INTO seen (k, v) VALUES ($1, $2) for many rows at once, counting its calls.
class InsertGroup final : public db::Pool::GroupBuilder {
 public:
  // with: a WITH clause named l, read by the statement.
  explicit InsertGroup(std::string with = "") : with_(std::move(with)) {}
  std::size_t maxMembers() const override { return 1000; }
  Built build(std::span<const Member> members) const override {
    ++calls;
    Built out;
    out.sql = with_.empty() ? "" : with_ + " ";
    out.sql += "INSERT INTO seen (k, v) SELECT u.k, u.v FROM unnest($1::text[], $2::int[]) AS u(k, v)";
    if (!with_.empty()) out.sql += ", l";
    for (std::size_t column = 0; column < 2; ++column) {
      std::string array = "{";
      for (const Member& m : members) array += (array.size() > 1 ? ",\"" : "\"") + m.params[column] + "\"";
      out.params.push_back(array + "}");
    }
    return out;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string with_;
};

constexpr const char* kInsert = "INSERT INTO seen (k, v) VALUES ($1, $2)";

class PoolOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_.sql("CREATE TABLE seen (n int GENERATED ALWAYS AS IDENTITY, k text, v int CHECK (v >= 0)); "
            "ALTER TABLE seen OWNER TO natsapi");
  }
  std::string seen() { return pg_.sql("SELECT string_agg(k || '=' || v, ',' ORDER BY n) FROM seen"); }
  // A statement that holds the pool's only connection, past the pipeline window,
  // so that what comes next waits for a connection.
  void holdTheConnection(db::Pool& pool, Outcomes& outcomes, int lock = 1) {
    holder_.lock(lock, lock);
    pool.submit({{"SELECT pg_advisory_xact_lock_shared($1::int)", db::paramsOf(std::int64_t{lock})}},
                outcomes.callback());
    ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg_) == 1; }, 20s));
    std::this_thread::sleep_for(2 * db::Pool::kPipelineWindow);
  }
  void submitRow(db::Pool& pool, const std::string& k, int v, Outcomes& outcomes, const db::Pool::GroupBuilder* group,
                 const std::string& key = "") {
    pool.submit({{kInsert, db::paramsOf(k, std::int64_t{v})}}, outcomes.callback(), {key.empty() ? k : key, group});
  }

  PgServer pg_;
  LockHolder holder_{pg_};
};

TEST_F(PoolOrderTest, OneKeyRunsOneAtATimeInSubmissionOrderAndOtherKeysPass) {
  auto pool = makePool(pg_, "disable", 4);
  holder_.lock(1, 1);
  Outcomes outcomes;
  pool->submit({{"INSERT INTO seen (k, v) SELECT 'a', 1 FROM pg_advisory_xact_lock_shared(1)", {}}},
               outcomes.callback(), {"x", nullptr});
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg_) == 1; }, 20s));
  submitRow(*pool, "b", 2, outcomes, nullptr, "x");  // behind 'a', though connections are free
  // Two statements of one submission hold the key until the last has run.
  pool->submit({{kInsert, db::paramsOf(std::string("c"), std::int64_t{3})},
                {kInsert, db::paramsOf(std::string("d"), std::int64_t{4})}},
               outcomes.callback(), {"y", nullptr});
  submitRow(*pool, "e", 5, outcomes, nullptr, "y");
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 3; }, 20s));
  EXPECT_EQ(seen(), "c=3,d=4,e=5");
  EXPECT_EQ(pool->stats().waiting, 1);  // 'b', parked behind 'a'

  holder_.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 5; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(seen(), "c=3,d=4,e=5,a=1,b=2");
  EXPECT_EQ(pool->stats().waiting, 0);
}

TEST_F(PoolOrderTest, ThoseWaitingTogetherShareOneStatementAndEachHearsItsOutcome) {
  auto pool = makePool(pg_, "disable", 1);
  InsertGroup group;
  Outcomes outcomes;
  holdTheConnection(*pool, outcomes);
  for (int i = 0; i < 10; ++i) submitRow(*pool, "r" + std::to_string(i), i, outcomes, &group);
  submitRow(*pool, "plain", 10, outcomes, nullptr);  // no builder: its own statement
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 11; }, 10s));

  holder_.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 12; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(group.calls, 1);
  EXPECT_EQ(seen(), "r0=0,r1=1,r2=2,r3=3,r4=4,r5=5,r6=6,r7=7,r8=8,r9=9,plain=10");
  const auto rows = pool->rowsPerStatement().snapshot();
  EXPECT_EQ(rows.count, 3u);  // the lock, the group, 'plain'
  EXPECT_EQ(rows.sumSeconds, 12);
  EXPECT_EQ(pool->statementDurations().snapshot().count, 3u);
}

// What one thread submits in a batch leaves as one statement when the batch
// closes, however the I/O thread was placed; a batch never waits for room, and
// execute() in a batch wakes the I/O thread for what the batch holds.
TEST_F(PoolOrderTest, ABatchLeavesAsOneStatementAndNeverWaits) {
  auto pool = makePool(pg_, "disable", 1);
  ASSERT_FALSE(pool->ping());  // a free connection
  std::this_thread::sleep_for(100ms);  // the I/O thread back asleep: the first submit would wake it
  InsertGroup group;
  Outcomes outcomes;
  {
    db::Pool::Batch batch(*pool);
    for (int i = 0; i < 200; ++i) submitRow(*pool, "r" + std::to_string(i), i, outcomes, &group);
  }
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 200; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(group.calls, 1);
  EXPECT_EQ(pg_.sql("SELECT count(*) FROM seen"), "200");

  // Past the limit behind a held connection: a batch goes on regardless. Run on
  // a thread of its own, so that a submit that waits is seen, not hung on.
  Outcomes held;
  holdTheConnection(*pool, held);
  std::atomic<bool> submitted{false};
  std::atomic<bool> executed{false};
  std::jthread submitter([&] {
    db::Pool::Batch batch(*pool);
    for (std::size_t i = 0; i < db::Pool::kMaxPending + 10; ++i) {
      pool->submit({{"SELECT 1", {}}}, held.callback());
    }
    submitted = true;
    // Its own statement waits behind the batch's, which must be sent first.
    executed = static_cast<bool>(pool->execute("SELECT 1", {}));
  });
  const bool wentOn = waitUntil([&] { return submitted.load(); }, 10s);
  EXPECT_FALSE(pool->hasRoom());
  holder_.unlock(1);
  EXPECT_TRUE(wentOn);
  ASSERT_TRUE(waitUntil([&] { return executed.load(); }, 20s));
  ASSERT_TRUE(waitUntil([&] { return held.count() == db::Pool::kMaxPending + 11; }, 20s));
  EXPECT_EQ(held.firstFailure(), "");
}

// How often this process's pool I/O threads have slept so far (each sleep ends
// in a wake-up).
std::int64_t ioThreadSleeps() {
  std::int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "pg-io") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  return total;
}

// A batch that finds the I/O thread asleep and a connection free is sent by its
// own thread: the I/O thread wakes for the answer only, not for the statement
// as well. One too large to go out at once is finished by the I/O thread.
TEST_F(PoolOrderTest, ABatchIsSentByItsOwnThreadWhileTheIoThreadSleeps) {
  auto pool = makePool(pg_, "disable", 1);
  ASSERT_FALSE(pool->ping());
  InsertGroup group;
  constexpr int kRounds = 20;
  std::int64_t before = 0;
  for (int round = 0; round <= kRounds; ++round) {
    std::this_thread::sleep_for(20ms);  // the I/O thread back asleep
    if (round == 1) before = ioThreadSleeps();  // round 0 warms up
    Outcomes outcomes;
    {
      db::Pool::Batch batch(*pool);
      for (int i = 0; i < 5; ++i) submitRow(*pool, "r" + std::to_string(round * 10 + i), i, outcomes, &group);
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 5; }, 20s));
    ASSERT_EQ(outcomes.firstFailure(), "");
  }
  const std::int64_t sleeps = ioThreadSleeps() - before;
  EXPECT_GE(sleeps, kRounds);          // woken by each answer
  EXPECT_LT(sleeps, kRounds * 3 / 2);  // and not by each statement too (2 per round)
  EXPECT_EQ(group.calls, kRounds + 1);

  Outcomes big;
  const std::string large(32 << 20, 'x');
  {
    db::Pool::Batch batch(*pool);
    pool->submit({{kInsert, db::paramsOf(large, std::int64_t{1})}}, big.callback());
  }
  ASSERT_TRUE(waitUntil([&] { return big.count() == 1; }, 20s));
  EXPECT_EQ(big.firstFailure(), "");
  EXPECT_EQ(pg_.sql("SELECT length(k) FROM seen WHERE v = 1 AND length(k) > 100"), std::to_string(large.size()));
}

TEST_F(PoolOrderTest, ARefusedGroupRunsEachMemberAloneWithItsOwnStatementAndOutcome) {
  auto pool = makePool(pg_, "disable", 1);
  InsertGroup group;
  Outcomes outcomes;
  holdTheConnection(*pool, outcomes);
  for (int i = 0; i < 6; ++i) submitRow(*pool, "r" + std::to_string(i), i == 3 ? -1 : i, outcomes, &group);
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 6; }, 10s));

  holder_.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 7; }, 20s));
  const auto all = outcomes.all();
  for (std::size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      ASSERT_FALSE(all[i]);
      EXPECT_EQ(all[i].error().message().rfind(
                    "ERROR:  new row for relation \"seen\" violates check constraint \"seen_v_check\"", 0),
                0u)
          << all[i].error().message();
      EXPECT_NE(all[i].error().message().find("r3, -1)"), std::string::npos);  // its own row, alone
    } else {
      EXPECT_TRUE(all[i]) << all[i].error().message();
    }
  }
  EXPECT_EQ(group.calls, 1);  // refused once, never grouped again
  EXPECT_EQ(seen(), "r0=0,r1=1,r2=2,r4=4,r5=5");
  EXPECT_EQ(pool->rowsPerStatement().snapshot().count, 8u);  // the lock, the group, six alone
}

TEST_F(PoolOrderTest, ADeadlockedGroupRunsAgainAsAGroupAndNoMemberFails) {
  // The group's wait is checked for a deadlock first, and only once the holder
  // waits too: it is the one to give up.
  pg_.sql("ALTER ROLE " + pg_.user() + " SET deadlock_timeout = '1s'");
  holder_.run("SET deadlock_timeout = '60s'");
  auto pool = makePool(pg_, "disable", 1);
  // Takes lock 2, then 1, in one transaction; the holder takes 1, then 2.
  InsertGroup group("WITH l AS (SELECT pg_advisory_xact_lock(2), pg_advisory_xact_lock(1))");
  Outcomes outcomes;
  holder_.lock(1, 1);
  holdTheConnection(*pool, outcomes, 3);
  for (int i = 0; i < 4; ++i) submitRow(*pool, "r" + std::to_string(i), i, outcomes, &group);
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 4; }, 10s));
  holder_.unlock(3);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 1; }, 20s));
  // The group holds 2 and waits for 1.
  ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg_) == 1; }, 20s));
  std::jthread closer([&] { holder_.lock(2, 2); });  // waits for the group: a cycle
  ASSERT_TRUE(waitUntil([&] { return group.calls == 2; }, 20s)) << outcomes.firstFailure();
  closer.join();  // the group gave up, and lock 2 went to the holder
  holder_.unlock(2);
  holder_.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 5; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(seen(), "r0=0,r1=1,r2=2,r3=3");
  EXPECT_EQ(group.calls, 2);
}

TEST_F(PoolOrderTest, ClosingFailsWhatIsParkedBehindAKey) {
  Outcomes outcomes;
  {
    auto pool = makePool(pg_, "disable", 2);
    holder_.lock(1, 1);
    pool->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, outcomes.callback(), {"x", nullptr});
    ASSERT_TRUE(waitUntil([&] { return lockWaiters(pg_) == 1; }, 20s));
    submitRow(*pool, "b", 1, outcomes, nullptr, "x");
    submitRow(*pool, "c", 2, outcomes, nullptr, "x");
    ASSERT_EQ(pool->stats().waiting, 2);
  }
  ASSERT_EQ(outcomes.count(), 3u);
  for (const auto& outcome : outcomes.all()) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "database pool closed");
  }
}

// A cut-short stop counts a shared statement in flight as the reports it runs:
// with the cancel never taken, each of them may still be committed.
TEST_F(PoolOrderTest, ACancelNotTakenCountsEachMemberOfASharedStatementInFlight) {
  auto pool = makePool(pg_, "disable", 1);
  InsertGroup group("WITH l AS (SELECT pg_advisory_xact_lock_shared(1))");
  Outcomes outcomes;
  holder_.lock(1, 1);
  holdTheConnection(*pool, outcomes, 2);
  for (int i = 0; i < 10; ++i) submitRow(*pool, "r" + std::to_string(i), i, outcomes, &group);
  ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 10; }, 10s));
  holder_.unlock(2);
  // The ten now run as one statement, waiting on lock 1.
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 1 && lockWaiters(pg_) == 1; }, 20s));
  ::kill(pg_.pid(), SIGSTOP);  // its sessions go on; the cancel request is not answered
  const std::size_t unknown = pool->cancelSent(300ms);
  // The shared statement goes on and commits before the server can take the
  // cancel request.
  holder_.unlock(1);
  const bool answered = waitUntil([&] { return outcomes.count() == 11; }, 20s);
  ::kill(pg_.pid(), SIGCONT);
  ASSERT_TRUE(answered) << outcomes.count() << " outcomes";
  EXPECT_EQ(std::stoi(pg_.sql("SELECT count(*) FROM seen")), 10);
  EXPECT_EQ(unknown, 10u);
}

}  // namespace
