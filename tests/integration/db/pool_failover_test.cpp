// A primary on 127.0.0.1 and its streaming standby on 127.0.0.2, on one port:
// host lists, the standby promoted under load, a server turned read-only.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::PgServerOptions;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr const char* kCheckIn = "UPDATE checkins SET seq = $2 WHERE agent = $1";
constexpr int kAgents = 50;
const std::string kReadOnly = "ERROR:  cannot execute UPDATE in a read-only transaction";

// Every committed UPDATE leaves its seq in `applied`, whatever the client hears.
constexpr const char* kSchema =
    "CREATE TABLE checkins (agent text PRIMARY KEY, seq bigint NOT NULL DEFAULT -1); "
    "CREATE TABLE applied (seq bigint NOT NULL); "
    "CREATE FUNCTION note_applied() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
    "$$ BEGIN INSERT INTO applied VALUES (NEW.seq); RETURN NEW; END $$; "
    "CREATE TRIGGER note_applied AFTER UPDATE ON checkins FOR EACH ROW EXECUTE FUNCTION note_applied(); "
    "INSERT INTO checkins (agent) SELECT 'agent-' || i FROM generate_series(0, 49) i; "
    "GRANT SELECT, UPDATE ON checkins TO natsapi";

std::vector<db::Param> checkIn(long seq) {
  return {std::string("agent-") + std::to_string(seq % kAgents), std::int64_t{seq}};
}

// A primary and its hot standby, sharing the port on two loopback addresses.
struct Pair {
  explicit Pair(bool synchronous, PgServerOptions primaryOptions = {}, PgServerOptions standbyOptions = {}) {
    primary = std::make_unique<PgServer>(primaryOptions);
    primary->sql(kSchema);
    standbyOptions.listenAddresses = "127.0.0.2";
    standby = PgServer::standbyOf(*primary, standbyOptions, synchronous);
  }
  // The connection string the service builds for `hosts`.
  std::string connString(const std::string& hosts, const std::string& sslmode = "disable") const {
    db::ConnSettings s = settingsFor(*primary, sslmode, hosts);
    return db::buildConnString(s);
  }

  std::unique_ptr<PgServer> primary;  // 127.0.0.1
  std::unique_ptr<PgServer> standby;  // 127.0.0.2
};

std::set<long> appliedOn(const PgServer& pg) {
  std::set<long> seqs;
  std::istringstream rows(pg.sql("SELECT seq FROM applied"));
  for (std::string row; std::getline(rows, row);) {
    if (!row.empty()) seqs.insert(std::stol(row));
  }
  return seqs;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class PoolFailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = std::make_unique<Pair>(true); }
  static void TearDownTestSuite() { pair_.reset(); }
  static Pair& pair() { return *pair_; }

 private:
  static inline std::unique_ptr<Pair> pair_;
};

TEST_F(PoolFailoverTest, EveryStatementGoesToThePrimaryWhereverItIsListed) {
  for (const std::string hosts : {"127.0.0.2,127.0.0.1", "127.0.0.1,127.0.0.2"}) {
    SCOPED_TRACE(hosts);
    pair().primary->sql("TRUNCATE applied");
    auto pool = makePool(pair().connString(hosts));
    Burst burst;
    burst.start(40, [&](int i) { return pool->execute(kCheckIn, checkIn(i)); });
    ASSERT_TRUE(burst.waitDone(40));
    for (const auto& r : burst.finished()) ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(appliedOn(*pair().primary).size(), 40u);
    // Synchronous: each commit reached the standby before it was acknowledged.
    EXPECT_TRUE(waitUntil([&] { return appliedOn(*pair().standby).size() == 40u; }, 10s));
    EXPECT_GT(pair().primary->backendCount(), 0);
    // The client closes what it found read-only; the backend's exit may lag.
    EXPECT_TRUE(waitUntil([&] { return pair().standby->backendCount() == 0; }, 10s));
  }
}

TEST_F(PoolFailoverTest, WithoutAWritableServerStatementsFailBoundedWithTheClientsOrServersError) {
  const std::string port = std::to_string(pair().primary->port());
  {
    // A list: the client refuses each server, the attempt fails with its words.
    auto pool = makePool(pair().connString("127.0.0.2,127.0.0.3"));
    util::Error err = pool->ping();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("connection to server at \"127.0.0.2\", port " + port + " failed: session is read-only"),
              std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("connection to server at \"127.0.0.3\", port " + port + " failed: Connection refused"),
              std::string::npos)
        << err.message();
    EXPECT_EQ(pool->stats().openedTotal, 0);
  }
  {
    // One host is taken as it is: reads work on the standby, and a write, refused on
    // every connection, ends in the last attempt's error after three.
    auto pool = makePool(pair().connString("127.0.0.2"));
    auto read = pool->execute("SELECT 1", {});
    ASSERT_TRUE(read) << read.error().message();
    auto write = pool->execute(kCheckIn, checkIn(1));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), kReadOnly);
    auto st = pool->stats();
    EXPECT_EQ(st.openedTotal, 3);
    EXPECT_EQ(st.closedTotal, 3);
    EXPECT_EQ(st.open, 0);
  }
}

TEST_F(PoolFailoverTest, HeldOnAServerThatStaysReadOnlyAStatementRestsBetweenRunsAndFailsWhenItsWaitEnds) {
  // One host, the standby: connections are made, every write is refused.
  auto pool = makePool(pair().connString("127.0.0.2"));
  pool->setHoldFor(3s);
  const auto began = Clock::now();
  auto write = pool->execute(kCheckIn, checkIn(1));
  const double took = seconds(Clock::now() - began);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), kReadOnly);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 6.0);  // the wait, and a last round on a busy machine
  // Three attempts, held, three more, then a rest before each round of three:
  // 0.25, 0.5, 1 and 2 s. A loop would have opened a connection every few
  // milliseconds (hundreds in the wait).
  const auto st = pool->stats();
  EXPECT_GE(st.openedTotal, 9);
  EXPECT_LE(st.openedTotal, 24);
  EXPECT_TRUE(st.reachable);
  EXPECT_EQ(st.held, 0);
}

TEST(PoolFailoverTlsTest, VerifyFullChecksEachHostUnderItsOwnName) {
  PgServerOptions primaryOptions;
  primaryOptions.tls = true;
  primaryOptions.certificateNames = "IP:127.0.0.1";
  PgServerOptions standbyOptions = primaryOptions;
  standbyOptions.certificateNames = "IP:127.0.0.2";
  Pair tlsPair(false, primaryOptions, standbyOptions);
  testsupport::TempDir dir;
  const std::string bundle = dir.write("roots.pem", testsupport::readFile(tlsPair.primary->caFile()) +
                                                        testsupport::readFile(tlsPair.standby->caFile()));
  ScopedEnv trust("SSL_CERT_FILE", bundle);
  const std::string port = std::to_string(tlsPair.primary->port());

  // The standby passes under 127.0.0.2 and is left as read-only; the primary passes
  // under 127.0.0.1.
  auto pool = makePool(tlsPair.connString("127.0.0.2,127.0.0.1", "verify-full"));
  auto r = pool->execute("SELECT 1 FROM pg_stat_ssl WHERE pid = pg_backend_pid() AND ssl", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1);
  auto write = pool->execute(kCheckIn, checkIn(1));
  EXPECT_TRUE(write) << write.error().message();

  // Reached as "localhost", the primary's certificate (127.0.0.1 only) does not match.
  auto wrongName = makePool(tlsPair.connString("127.0.0.2,localhost", "verify-full"));
  util::Error err = wrongName->ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connection to server at \"127.0.0.2\", port " + port + " failed: session is read-only"),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("connection to server at \"localhost\" (127.0.0.1), port " + port +
                              " failed: server certificate for \"127.0.0.1\""),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("does not match host name \"localhost\""), std::string::npos)
      << err.message();
}

// A switchover: the standby promoted, then the old primary, still listed first,
// turned read-only by a configuration reload under statements pipelined on it.
TEST(PoolSwitchoverTest, StatementsRefusedAsReadOnlyMoveToTheWritableServer) {
  Pair sw(true);
  auto pool = makePool(sw.connString("127.0.0.1,127.0.0.2"), 1);
  LockHolder holder(*sw.primary);
  holder.lock(1, 1);
  // The first waits on the lock; the others are sent behind it on the same session.
  constexpr const char* kParked = "UPDATE checkins SET seq = $2 FROM pg_advisory_xact_lock_shared(1) l WHERE agent = $1";
  Outcomes outcomes;
  for (long seq = 0; seq < 4; ++seq) pool->submit({{kParked, checkIn(seq)}}, outcomes.callback());
  ASSERT_TRUE(waitUntil([&] { return pool->stats().pipelined == 3 && lockWaiters(*sw.primary) == 1; }, 20s))
      << pool->stats().pipelined << " pipelined";

  // The old primary stops waiting for its standby, which is promoted.
  sw.primary->sql("ALTER SYSTEM SET synchronous_standby_names = ''");
  sw.primary->sql("SELECT pg_reload_conf()");
  sw.standby->promote();
  sw.primary->sql("ALTER SYSTEM SET default_transaction_read_only = on");
  sw.primary->sql("SELECT pg_reload_conf()");
  ASSERT_TRUE(waitUntil([&] { return sw.primary->sql("SHOW default_transaction_read_only") == "on"; }, 10s));

  // The parked one began before the reload and commits; the three behind it are
  // refused, and run again on a new connection, which passes the read-only server by.
  holder.unlock(1);
  ASSERT_TRUE(waitUntil([&] { return outcomes.count() == 4; }, 20s));
  EXPECT_EQ(outcomes.firstFailure(), "");
  EXPECT_EQ(appliedOn(*sw.primary), (std::set<long>{0}));
  EXPECT_EQ(appliedOn(*sw.standby), (std::set<long>{1, 2, 3}));
  EXPECT_NE(testsupport::readFile(sw.primary->logFile()).find(kReadOnly), std::string::npos);
  EXPECT_EQ(pool->stats().openedTotal, 2);
  EXPECT_TRUE(waitUntil([&] { return sw.primary->backendCount() == 0; }, 10s));

  for (long seq = 4; seq < 14; ++seq) {
    auto r = pool->execute(kCheckIn, checkIn(seq));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(appliedOn(*sw.standby).size(), 13u);
  EXPECT_EQ(pool->stats().openedTotal, 2);
}

// Check-ins submitted at a steady rate from their own thread; each outcome kept
// with its times. Outcomes may arrive after the object is gone (they are dropped).
class CheckInLoad {
 public:
  struct Report {
    long seq = 0;
    Clock::time_point submitted;
    Clock::time_point done;
    bool ok = false;
    std::string error;
  };

  CheckInLoad(db::Pool& pool, std::chrono::microseconds interval) : state_(std::make_shared<State>()) {
    thread_ = std::jthread([this, &pool, interval](std::stop_token stop) {
      auto next = Clock::now();
      for (long seq = 0; !stop.stop_requested(); ++seq) {
        const auto at = Clock::now();
        {
          std::lock_guard lock(state_->mu);
          state_->reports.push_back({seq, at, {}, false, {}});
        }
        pool.submit({{kCheckIn, checkIn(seq)}}, [state = state_, seq](const db::Pool::Outcome& outcome) {
          std::lock_guard lock(state->mu);
          Report& r = state->reports[static_cast<std::size_t>(seq)];
          r.done = Clock::now();
          r.ok = static_cast<bool>(outcome);
          if (!outcome) r.error = outcome.error().message();
          ++state->finished;
        });
        state_->maxOpen = std::max(state_->maxOpen.load(), pool.stats().open);
        next += interval;
        std::this_thread::sleep_until(next);  // pacing, not synchronisation
      }
    });
  }

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool allFinished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished == state_->reports.size();
  }
  // Successes among the reports submitted at or after `since`.
  long succeededSince(Clock::time_point since) const {
    std::lock_guard lock(state_->mu);
    return std::count_if(state_->reports.begin(), state_->reports.end(),
                         [&](const Report& r) { return r.ok && r.submitted >= since; });
  }
  long failed() const {
    std::lock_guard lock(state_->mu);
    return std::count_if(state_->reports.begin(), state_->reports.end(),
                         [](const Report& r) { return !r.ok && r.done != Clock::time_point{}; });
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(state_->mu);
    return {state_->reports.begin(), state_->reports.end()};
  }
  int maxOpen() const { return state_->maxOpen; }

 private:
  struct State {
    std::mutex mu;
    std::deque<Report> reports;  // by seq; stays put while others are added
    std::size_t finished = 0;
    std::atomic<int> maxOpen{0};
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

TEST(PoolFailoverLoadTest, FollowsThePromotedStandbyAndAccountsForEveryReport) {
  Pair ha(true);
  auto pool = makePool(ha.connString("127.0.0.1,127.0.0.2"), 20);
  CheckInLoad load(*pool, 5ms);  // 200 check-ins a second
  const auto began = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return load.succeededSince(began) >= 200; }, 20s));

  const auto stoppedAt = Clock::now();
  ha.primary->stopImmediately();
  // The standby is promoted two seconds into the outage.
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - stoppedAt >= 2s && load.failed() > 0; }, 20s));
  const auto promoteAt = Clock::now();
  ha.standby->promote();
  const auto promotedAt = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return load.succeededSince(promotedAt) >= 200; }, 20s));

  // The old primary comes back read-only, still first in the list, and every
  // connection is made anew: none may settle on it.
  ha.primary->addConfig({"default_transaction_read_only = on"});
  ha.primary->start();
  const auto backAt = Clock::now();
  ASSERT_EQ(ha.primary->sql("SHOW default_transaction_read_only"), "on");
  ha.standby->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'natsapi'");
  ASSERT_TRUE(waitUntil([&] { return load.succeededSince(backAt) >= 200; }, 20s));
  load.stop();
  ASSERT_TRUE(waitUntil([&] { return load.allFinished(); }, 20s));

  const auto reports = load.reports();
  const std::set<long> applied = appliedOn(*ha.standby);
  long failed = 0;
  long committedYetFailed = 0;
  std::optional<Clock::time_point> firstFailure;
  std::optional<Clock::time_point> lastFailure;
  std::optional<Clock::time_point> firstSuccessAfter;
  for (const auto& r : reports) {
    SCOPED_TRACE("report " + std::to_string(r.seq));
    if (r.ok) {
      // Acknowledged: on the new primary, since the commit waited for it.
      ASSERT_EQ(applied.count(r.seq), 1u);
      if (r.done >= promoteAt && (!firstSuccessAfter || r.done < *firstSuccessAfter)) firstSuccessAfter = r.done;
      continue;
    }
    ++failed;
    if (applied.count(r.seq) != 0) ++committedYetFailed;  // the stop cut its acknowledgement
    // Never sent to the standby while it was one: failed for want of a writable server.
    EXPECT_EQ(r.error.find("read-only transaction"), std::string::npos) << r.error;
    EXPECT_GE(r.done, stoppedAt);
    EXPECT_LT(r.done, promotedAt + 5s) << "failed " << seconds(r.done - promotedAt) << " s after the promotion";
    EXPECT_LT(r.submitted, backAt);
    if (!firstFailure || r.done < *firstFailure) firstFailure = r.done;
    if (!lastFailure || r.done > *lastFailure) lastFailure = r.done;
  }
  ASSERT_TRUE(firstFailure && lastFailure && firstSuccessAfter);
  EXPECT_LT(*firstSuccessAfter, promotedAt + 5s);
  EXPECT_LE(load.maxOpen(), 20);
  EXPECT_LE(ha.standby->backendCount(), 20);
  // The old primary was passed by, not tried: no statement of ours reached it.
  EXPECT_TRUE(waitUntil([&] { return ha.primary->backendCount() == 0; }, 10s));
  EXPECT_EQ(testsupport::readFile(ha.primary->logFile()).find("read-only transaction"), std::string::npos);

  // Published while nothing could be applied, from the stop to the first success
  // after it: failed, or held in the pool's queue and applied late.
  long published = 0;
  long publishedFailed = 0;
  Clock::duration longestDelay{};
  for (const auto& r : reports) {
    if (r.submitted < stoppedAt || r.submitted > *firstSuccessAfter) continue;
    ++published;
    if (!r.ok) ++publishedFailed;
    if (r.ok) longestDelay = std::max(longestDelay, r.done - r.submitted);
  }
  auto at = [&](Clock::time_point t) { return seconds(t - stoppedAt); };
  std::printf(
      "failover (s from the immediate stop): pg_ctl promote %.2f-%.2f; failures %.2f-%.2f; first success %.2f. "
      "Published %ld in 0-%.2f: %ld failed, %ld applied late (longest wait %.2f s). Failed in all %ld of %zu "
      "(%ld of them committed all the same); at most %d connections\n",
      at(promoteAt), at(promotedAt), at(*firstFailure), at(*lastFailure), at(*firstSuccessAfter), published,
      at(*firstSuccessAfter), publishedFailed, published - publishedFailed, seconds(longestDelay), failed,
      reports.size(), committedYetFailed, load.maxOpen());
}

// The same failover with statements held: none fails, and every one is on the
// new primary once it takes writes.
TEST(PoolFailoverLoadTest, HeldThroughThePromotionNoReportFails) {
  Pair ha(true);
  auto pool = makePool(ha.connString("127.0.0.1,127.0.0.2"), 20);
  pool->setHoldFor(60s);
  CheckInLoad load(*pool, 5ms);  // 200 check-ins a second
  const auto began = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return load.succeededSince(began) >= 200; }, 20s));

  const auto stoppedAt = Clock::now();
  ha.primary->stopImmediately();
  std::this_thread::sleep_until(stoppedAt + 2s);  // the promotion comes two seconds into the outage
  ha.standby->promote();
  const auto promotedAt = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return load.succeededSince(promotedAt) >= 200; }, 20s));
  load.stop();
  ASSERT_TRUE(waitUntil([&] { return load.allFinished(); }, 20s));

  EXPECT_EQ(load.failed(), 0);
  const std::set<long> applied = appliedOn(*ha.standby);
  long published = 0;
  long missing = 0;
  Clock::duration longestWait{};
  for (const auto& r : load.reports()) {
    if (applied.count(r.seq) == 0) ++missing;
    if (r.submitted < stoppedAt || r.submitted > promotedAt) continue;
    ++published;
    longestWait = std::max(longestWait, r.done - r.submitted);
  }
  EXPECT_EQ(missing, 0);
  EXPECT_GT(published, 300);
  EXPECT_LE(load.maxOpen(), 20);
  std::printf("failover held: %ld submitted during the outage of %.2f s, %ld failed, longest wait %.2f s\n", published,
              seconds(promotedAt - stoppedAt), load.failed(), seconds(longestWait));
}

}  // namespace
