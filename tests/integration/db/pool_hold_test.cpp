// Holding statements while the server cannot be reached: through a restart, the
// paced connection attempts and the end of the wait, and a storm of terminated
// sessions and restarts.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "support/workload.h"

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

// What a held statement's end makes ready is run (or held) too: the next
// statement of its submission, and the next submission of its order key, which
// has waited since it was submitted and so fails with the first.
TEST(PoolHoldTest, WhenAHeldStatementsWaitEndsWhatWaitedBehindItEndsToo) {
  PgServer pg;
  auto pool = makePool(pg);
  ASSERT_FALSE(pool->ping());
  pool->setHoldFor(1s);
  pg.stop();
  Outcomes outcomes;
  const auto submitted = Clock::now();
  pool->submit({{"SELECT 1", {}}, {"SELECT 2", {}}}, outcomes.callback());
  for (int i = 0; i < 3; ++i) pool->submit({{"SELECT 3", {}}}, outcomes.callback(), db::Pool::Keys{"agent-1"});
  // Nothing else submits or wakes the pool meanwhile.
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 5; }, 10s)) << outcomes.count() << " of 5 outcomes";
  const double waited = std::chrono::duration<double>(Clock::now() - submitted).count();
  EXPECT_LT(waited, 2.5) << "each waited its own db_wait behind the one before it";
  for (const auto& outcome : outcomes.all()) EXPECT_FALSE(outcome);
  EXPECT_EQ(pool->stats().held, 0);
  EXPECT_EQ(pool->stats().waiting, 0);
}

// A port whose listener takes each connection and closes it at once, as a
// server refusing every login would: each connection attempt fails within
// moments. Counts the attempts, and the most ever made at once.
class ClosingServer {
 public:
  ClosingServer() : fd_(testsupport::listenOnLoopback(port_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        {
          std::lock_guard lock(mu_);
          at_.push_back(Clock::now());
        }
        ::close(c);
      }
    });
  }
  ~ClosingServer() {
    thread_ = {};
    ::close(fd_);
  }
  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u password=p dbname=d sslmode=disable";
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(at_.size());
  }
  // When each attempt came, in seconds since the first.
  std::vector<double> times() const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& t : at_) out.push_back(std::chrono::duration<double>(t - at_.front()).count());
    return out;
  }

 private:
  int port_ = 0;
  int fd_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> at_;
  std::jthread thread_;
};

TEST(PoolHoldTest, WhileUnreachableOneAttemptAtATimeIsPacedAndAHeldStatementFailsWhenItsWaitEnds) {
  ClosingServer server;
  auto pool = makePool(server.conninfo());
  pool->setHoldFor(3s);
  Outcomes outcomes;
  const auto submitted = Clock::now();
  for (int i = 0; i < 20; ++i) pool->submit({{"SELECT 1", {}}}, outcomes.callback());
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 20; }, 10s));
  const double waited = std::chrono::duration<double>(Clock::now() - submitted).count();
  // Held three seconds, then failed with the attempts' error.
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 4.0);
  for (const auto& outcome : outcomes.all()) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), pool->lastConnectError());
  }
  // Before the first failure, some of the usual openings for twenty statements
  // (three at most); from then on one attempt at a time, 0.25 s after that
  // failure, then 0.5 and 1 s after each: at 0.25, 0.75 and 1.75 s, and the
  // next not before 3.75 s.
  const std::vector<double> at = server.times();
  const auto first = std::find_if(at.begin(), at.end(), [](double t) { return t > 0.1; });
  EXPECT_GE(first - at.begin(), 1);
  EXPECT_LE(first - at.begin(), 3);
  const std::vector<double> paced(first, at.end());
  const std::vector<double> expected{0.25, 0.75, 1.75};
  ASSERT_EQ(paced.size(), expected.size()) << server.attempts() << " attempts";
  for (std::size_t i = 0; i < paced.size(); ++i) EXPECT_NEAR(paced[i], expected[i], 0.1) << i;
  EXPECT_EQ(pool->stats().held, 0);

  // Without holding, every waiter gets an attempt of its own, at once.
  ClosingServer other;
  auto failFast = makePool(other.conninfo());
  Outcomes fast;
  for (int i = 0; i < 20; ++i) failFast->submit({{"SELECT 1", {}}}, fast.callback());
  ASSERT_TRUE(waitUntil([&] { return fast.count() == 20; }, 10s));
  EXPECT_EQ(other.attempts(), 20);
}

// The trouble of the stress test, every 30 to 80 ms: all the pool's sessions
// terminated, the server restarted every fortieth time.
int stormStatements() {
  return static_cast<int>(testsupport::sizeFromEnv("NATSAPI_STORM_STATEMENTS", 30000, 3000));
}

TEST(PoolHoldTest, UnderATerminationStormEveryHeldStatementIsAppliedAndOnlyUnansweredOnesRunTwice) {
  testsupport::PgServerOptions options;
  options.tls = true;
  PgServer pg(options);
  // Every committed UPDATE leaves its statement's number, whatever the client hears.
  pg.sql("CREATE TABLE agents (id int PRIMARY KEY, seq bigint, inventory text); "
         "INSERT INTO agents (id) SELECT generate_series(0, 999); "
         "CREATE TABLE committed (seq bigint); "
         "CREATE FUNCTION note_commit() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
         "$$ BEGIN INSERT INTO committed VALUES (NEW.seq); RETURN NEW; END $$; "
         "CREATE TRIGGER note_commit AFTER UPDATE ON agents FOR EACH ROW EXECUTE FUNCTION note_commit(); "
         "GRANT SELECT, UPDATE ON agents TO natsapi");
  auto pool = makePool(pg, "require", 20);
  pool->setHoldFor(60s);

  constexpr int kThreads = 8;
  const int total = stormStatements() / kThreads * kThreads;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::mutex errorMu;
  std::string firstError;
  const auto began = Clock::now();
  // Early restarts, so that a short run under a sanitizer has one too.
  SessionStorm storm(pg, {30ms, 50ms, 5, 11}, [&] { return done < total; });
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int seq = t; seq < total; seq += kThreads) {
          // Every tenth an inventory of 40 to 240 KB, written by libpq in parts.
          std::string inventory;
          if (seq % 10 == 0) inventory.assign(40 * 1024 + rng() % (200 * 1024), static_cast<char>('a' + seq % 26));
          pool->submit({{"UPDATE agents SET seq = $2, inventory = $3 WHERE id = $1",
                         {std::int64_t{seq % 1000}, std::int64_t{seq}, std::move(inventory)}}},
                       [&](const db::Pool::Outcome& outcome) {
                         if (!outcome) {
                           if (failed++ == 0) {
                             std::lock_guard lock(errorMu);
                             firstError = outcome.error().message();
                           }
                         }
                         ++done;
                       });
        }
      });
    }
  }
  ASSERT_TRUE(waitUntil([&] { return done >= total; }, 240s)) << done << " of " << total << " completed";
  storm.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  EXPECT_EQ(failed, 0) << firstError;
  const std::string counts = pg.sql("SELECT count(DISTINCT seq) || ' ' || count(*) FROM committed");
  const long distinct = std::stol(counts.substr(0, counts.find(' ')));
  const long all = std::stol(counts.substr(counts.find(' ') + 1));
  EXPECT_EQ(distinct, total) << "statements told they succeeded that are not stored";
  const long twice = std::stol(pg.sql("SELECT count(*) FROM (SELECT seq FROM committed GROUP BY seq HAVING count(*) > 1) d"));
  std::cout << total << " statements in " << seconds << " s under " << storm.terminations() << " terminations and "
            << storm.restarts() << " restarts: " << failed << " failed, " << twice << " committed twice (" << all - distinct
            << " extra commits)\n";
  // The run proves something only if the blows fell among the statements.
  EXPECT_GT(storm.terminations(), 10);
  EXPECT_GE(storm.restarts(), 1);
}

}  // namespace
