// Holding statements while the server cannot be reached: through a restart, past
// the wait, paced connection attempts, and attempts refused while other
// connections work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;
using Kind = db::Pool::Event::Kind;

// The events a pool told, in order.
class Events {
 public:
  db::Pool::Observer observer() {
    return [this](const db::Pool::Event& e) {
      std::lock_guard lock(mu_);
      all_.push_back(e);
    };
  }
  std::vector<db::Pool::Event> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& e : all()) out.push_back(e.kind);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<db::Pool::Event> all_;
};

TEST(PoolHoldTest, StatementsHeldThroughARestartAllRunOnceTheServerIsBack) {
  PgServer pg;
  pg.sql("CREATE TABLE t (id int); ALTER TABLE t OWNER TO natsapi");
  auto pool = makePool(pg);
  Events events;
  pool->setObserver(events.observer());
  pool->setHoldFor(60s);
  ASSERT_FALSE(pool->ping());

  pg.stop();
  // More than the pool queues: the rest wait in submit, as the service's tasks do.
  constexpr int kStatements = 1000;
  Outcomes outcomes;
  std::vector<std::jthread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int id = t; id < kStatements; id += 4) {
        pool->submit({{"INSERT INTO t VALUES ($1::int)", {std::int64_t{id}}}}, outcomes.callback());
      }
    });
  }
  ASSERT_TRUE(waitUntil([&] { return pool->stats().held == static_cast<int>(db::Pool::kMaxPending); }, 10s))
      << pool->stats().held;
  auto st = pool->stats();
  EXPECT_FALSE(st.reachable);
  EXPECT_EQ(st.waiting, st.held);
  EXPECT_EQ(st.outages, 1);
  EXPECT_EQ(outcomes.count(), 0u);

  pg.start();
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == kStatements; }, 20s)) << outcomes.count();
  submitters.clear();
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(pg.sql("SELECT count(DISTINCT id) FROM t"), std::to_string(kStatements));
  st = pool->stats();
  EXPECT_TRUE(st.reachable);
  EXPECT_EQ(st.held, 0);
  EXPECT_EQ(st.unreachableFor, Clock::duration::zero());
  EXPECT_GT(st.outageTime, Clock::duration::zero());
  EXPECT_EQ(events.kinds(), (std::vector<Kind>{Kind::Unreachable, Kind::Reachable}));
  EXPECT_GE(events.all().back().held, 1);
}

}  // namespace
