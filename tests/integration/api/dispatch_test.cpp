// Where a report is handled: check-ins and public IPs on the delivery thread itself
// while the pool has room, inventories on the workers, and everything on the
// workers while the pool is full, so that the delivery thread never waits for
// the database behind a backlog; a report never passes one of its kind received
// before it. And the statements that check-ins and public IPs share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/dispatch.h"
#include "api/grouped_statements.h"
#include "db/conn_string.h"
#include "payload.h"
#include "support/net.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using e2e::MapPayload;
using testsupport::waitUntil;

// Holds every worker of an executor until released.
class BusyWorkers {
 public:
  BusyWorkers(TaskExecutor& executor, int workers) {
    for (int i = 0; i < workers; ++i) {
      executor.submit([this] {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        --held_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return held_ == workers; });
  }
  // Once the workers have let go of it.
  ~BusyWorkers() {
    release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_ == 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class DispatchTest : public testing::Test {
 protected:
  DispatchTest() {
    pg_.sql(testsupport::readFile(std::string(NATSAPI_SOURCE_DIR) + "/sql/agents_agent.sql"));
    pg_.sql("GRANT ALL ON agents_agent TO " + pg_.user());
    pg_.sql("INSERT INTO agents_agent (agent_id) VALUES ('a1'), ('a2'), ('d1')");
    auto pool = db::Pool::create(db::buildConnString(
        db::ConnSettings{pg_.host(), pg_.port(), pg_.user(), pg_.password(), pg_.database(), "disable"}));
    EXPECT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    pool_->setMaxOpen(20);
  }

  void dispatch(const std::string& label, const std::string& payload) {
    nats::Message m;
    m.subject = "agents";
    m.reply = label;
    m.payload = payload;
    dispatchAgentMessage(logger_, *pool_, executor_, ledger_, std::move(m));
  }
  static std::string checkIn(const std::string& agent, const std::string& version) {
    return MapPayload().text("agent_id", agent).text("version", version).build();
  }
  ReportLedger::KindCounts counts(ReportKind kind) {
    return ledger_.snapshot().kinds[static_cast<std::size_t>(kind)];
  }
  // The pool's limit taken by statements parked on a lock that `holder` holds
  // (its own pool, as another client) until it unlocks it.
  void fillThePool(std::shared_ptr<db::Pool>& holder) {
    auto made = db::Pool::create("host=" + pg_.socketDir() + " port=" + std::to_string(pg_.port()) +
                                 " user=postgres dbname=" + pg_.database() + " sslmode=disable");
    ASSERT_TRUE(made);
    holder = std::move(*made);
    ASSERT_TRUE(holder->execute("SELECT pg_advisory_lock(1)", {}));
    for (std::size_t i = 0; i < db::Pool::kMaxPending; ++i) {
      pool_->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, [this](const db::Pool::Outcome&) { ++parkedDone_; });
    }
  }
  std::string waitForSql(const std::string& query, const std::string& expected) {
    std::string last;
    waitUntil([&] { return (last = pg_.sql(query)) == expected; }, 10s);
    return last;
  }

  testsupport::PgServer pg_;
  logging::Logger logger_;
  ReportLedger ledger_;
  std::atomic<int> parkedDone_{0};
  std::shared_ptr<db::Pool> pool_;  // after what its completions touch
  TaskExecutor executor_{1};        // last: its worker ends first
};

TEST_F(DispatchTest, SmallReportsAreAppliedWhileEveryWorkerIsBusyAndInventoriesWaitForAWorker) {
  BusyWorkers busy(executor_, 1);
  dispatch("agent-hello", checkIn("a1", "2.0.1"));
  dispatch("agent-publicip", MapPayload().text("agent_id", "a2").text("public_ip", "203.0.113.7").build());
  dispatch("agent-disks", MapPayload().text("agent_id", "d1").build());
  EXPECT_EQ(waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'a1'", "2.0.1"), "2.0.1");
  EXPECT_EQ(waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'a2'", "203.0.113.7"), "203.0.113.7");
  ASSERT_TRUE(waitUntil([&] { return counts(ReportKind::Hello).applied == 1; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return counts(ReportKind::PublicIP).applied == 1; }, 10s));
  // The disk list is still queued for the held worker.
  EXPECT_EQ(counts(ReportKind::Disks).received, 1u);
  EXPECT_EQ(counts(ReportKind::Disks).applied, 0u);
  EXPECT_EQ(pg_.sql("SELECT disks IS NULL FROM agents_agent WHERE agent_id = 'd1'"), "t");

  busy.release();
  EXPECT_EQ(waitForSql("SELECT disks FROM agents_agent WHERE agent_id = 'd1'", "null"), "null");
  ASSERT_TRUE(waitUntil([&] { return ledger_.inFlight() == 0; }, 10s));
  EXPECT_EQ(counts(ReportKind::Disks).applied, 1u);
}

TEST_F(DispatchTest, WithThePoolFullACheckInGoesToTheWorkersAndDispatchReturnsAtOnce) {
  std::atomic<bool> returned{false};
  std::jthread delivery;  // joined after the holder is gone, so never left waiting on its lock
  std::shared_ptr<db::Pool> holder;
  ASSERT_NO_FATAL_FAILURE(fillThePool(holder));
  ASSERT_FALSE(pool_->hasRoom());

  // Run on a thread of its own: handled inline, it would wait for room until the lock goes.
  delivery = std::jthread([&] {
    dispatch("agent-hello", checkIn("a1", "3.0.0"));
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 10s));
  EXPECT_EQ(counts(ReportKind::Hello).received, 1u);
  EXPECT_EQ(counts(ReportKind::Hello).applied, 0u);

  ASSERT_TRUE(holder->execute("SELECT pg_advisory_unlock(1)", {}));
  EXPECT_EQ(waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'a1'", "3.0.0"), "3.0.0");
  ASSERT_TRUE(waitUntil([&] { return ledger_.inFlight() == 0; }, 20s));
  EXPECT_EQ(counts(ReportKind::Hello).applied, 1u);
  EXPECT_TRUE(waitUntil([&] { return parkedDone_ == static_cast<int>(db::Pool::kMaxPending); }, 20s));
}

// On the reader's thread: small check-ins and public IPs and ignored labels are
// handled, up to the first report that could make it wait (a full pool or
// budget) or belongs elsewhere (an inventory, a kind with a report at a worker).
TEST_F(DispatchTest, AtOnceHandlesTheFrontUpToTheFirstReportThatCouldWait) {
  auto batch = [](std::vector<std::pair<std::string, std::string>> reports) {
    std::vector<nats::Message> out;
    for (auto& [label, payload] : reports) out.push_back(nats::Message{"agents", label, payload, {}});
    return out;
  };
  auto messages = batch({{"nobody", "x"},
                         {"agent-hello", checkIn("a1", "1")},
                         {"agent-publicip", MapPayload().text("agent_id", "a2").text("public_ip", "203.0.113.7").build()},
                         {"agent-disks", MapPayload().text("agent_id", "d1").build()},
                         {"agent-hello", checkIn("a2", "1")}});
  EXPECT_EQ(dispatchAtOnce(logger_, *pool_, executor_, ledger_, messages), 3u);
  EXPECT_EQ(waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'a1'", "1"), "1");
  EXPECT_EQ(waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'a2'", "203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(ledger_.snapshot().ignored, 1u);
  EXPECT_EQ(counts(ReportKind::Disks).received, 0u);

  {
    // A check-in at the worker: the next waits behind it.
    BusyWorkers busy(executor_, 1);
    dispatch("agent-hello", MapPayload().text("agent_id", "a1").text("version", "2").text("pad", std::string(5000, 'x')).build());
    auto next = batch({{"agent-hello", checkIn("a1", "3")}});
    EXPECT_EQ(dispatchAtOnce(logger_, *pool_, executor_, ledger_, next), 0u);
  }
  ASSERT_TRUE(waitUntil([&] { return executor_.laneIdle(static_cast<std::size_t>(ReportKind::Hello)); }, 10s));
  // The budget passed with a report in flight: receiving would wait.
  ReportLedger small(1000);
  const ReportLedger::Ticket inFlight = small.receive(ReportKind::Hello, 900);
  auto over = batch({{"agent-hello", checkIn("a2", "2")}});
  EXPECT_EQ(dispatchAtOnce(logger_, *pool_, executor_, small, over), 0u);
  inFlight.end(ReportLedger::End::Applied);
  EXPECT_EQ(dispatchAtOnce(logger_, *pool_, executor_, small, over), 1u);
  EXPECT_EQ(waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'a2'", "2"), "2");
  ASSERT_TRUE(waitUntil([&] { return small.inFlight() == 0 && ledger_.inFlight() == 0; }, 20s));

  // A full pool: nothing taken, and no wait for room.
  std::shared_ptr<db::Pool> holder;
  ASSERT_NO_FATAL_FAILURE(fillThePool(holder));
  auto full = batch({{"agent-hello", checkIn("a1", "4")}});
  EXPECT_EQ(dispatchAtOnce(logger_, *pool_, executor_, ledger_, full), 0u);
  ASSERT_TRUE(holder->execute("SELECT pg_advisory_unlock(1)", {}));
  EXPECT_TRUE(waitUntil([&] { return parkedDone_ == static_cast<int>(db::Pool::kMaxPending); }, 20s));
}

TEST_F(DispatchTest, AReportWaitingForAWorkerKeepsTheNextOfItsKindBehindItButNoOtherKind) {
  BusyWorkers busy(executor_, 1);
  // Too large to be handled on the delivery thread: it waits for the worker.
  dispatch("agent-hello", MapPayload().text("agent_id", "a1").text("version", "1").text("pad", std::string(5000, 'x')).build());
  dispatch("agent-hello", checkIn("a1", "2"));
  dispatch("agent-publicip", MapPayload().text("agent_id", "a1").text("public_ip", "203.0.113.9").build());
  EXPECT_EQ(waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'a1'", "203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(pg_.sql("SELECT version FROM agents_agent WHERE agent_id = 'a1'"), "");  // '2' waits behind '1'
  busy.release();
  ASSERT_TRUE(waitUntil([&] { return counts(ReportKind::Hello).applied == 2; }, 10s));
  EXPECT_EQ(pg_.sql("SELECT version FROM agents_agent WHERE agent_id = 'a1'"), "2");
}

// The members' statements as the handlers make them, in their parameter order.
struct Members {
  std::vector<std::vector<std::string>> params;
  std::vector<db::Pool::GroupBuilder::Member> list() const {
    std::vector<db::Pool::GroupBuilder::Member> out;
    for (const auto& p : params) out.push_back({"", p});
    return out;
  }
};

util::Result<std::int64_t> runGroup(db::Pool& pool, const db::Pool::GroupBuilder& builder, const Members& members) {
  const auto built = builder.build(members.list());
  std::vector<db::Param> params(built.params.begin(), built.params.end());
  return pool.execute(built.sql, params);
}

TEST_F(DispatchTest, SharedStatementsStoreWhatEachReportsOwnWouldWhateverTheText) {
  const std::vector<std::string> versions = {"2.0.1", "a \"quoted\" \\ back,slash {x}", "", "NULL", "Größe ☃"};
  pg_.sql("INSERT INTO agents_agent (agent_id) SELECT 'g' || i FROM generate_series(0, 4) i");
  Members checkIns, ips;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string agent = "g" + std::to_string(i);
    checkIns.params.push_back({"2024-05-01 08:20:30.12345" + std::to_string(i) + "Z", versions[i], agent});
    ips.params.push_back({versions[i], agent});
  }
  checkIns.params.push_back({"2024-05-01 08:20:30Z", "nobody", "no such agent"});
  auto r = runGroup(*pool_, checkInGroup(), checkIns);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 5);
  r = runGroup(*pool_, publicIpGroup(), ips);
  ASSERT_TRUE(r) << r.error().message();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    const std::string where = " FROM agents_agent WHERE agent_id = 'g" + std::to_string(i) + "'";
    EXPECT_EQ(pg_.sql("SELECT version" + where), versions[i]);
    EXPECT_EQ(pg_.sql("SELECT public_ip" + where), versions[i]);
    EXPECT_EQ(pg_.sql("SELECT last_seen = '2024-05-01 08:20:30.12345" + std::to_string(i) + "Z'" + where), "t");
  }
}

TEST_F(DispatchTest, TwoSharedStatementsOverTheSameAgentsInOppositeOrdersNeverDeadlock) {
  // Plans that find the rows in the arrays' order, as a large table gives small
  // groups: without the locking CTE the two deadlock within a few rounds.
  constexpr int kAgents = 100;
  pg_.sql("ALTER ROLE " + pg_.user() + " SET enable_hashjoin = off");
  pg_.sql("ALTER ROLE " + pg_.user() + " SET enable_mergejoin = off");
  pg_.sql("ALTER ROLE " + pg_.user() + " SET enable_seqscan = off");
  pg_.sql("INSERT INTO agents_agent (agent_id) SELECT 'o' || i FROM generate_series(0, 4999) i");
  Members up, down;
  for (int i = 0; i < kAgents; ++i) {
    up.params.push_back({"2024-05-01 08:20:30Z", "up", "o" + std::to_string(i)});
    down.params.push_back({"2024-05-01 08:20:30Z", "down", "o" + std::to_string(kAgents - 1 - i)});
  }
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex mu;
  auto run = [&](const Members& members) {
    for (int round = 0; round < 50; ++round) {
      auto r = runGroup(*pool_, checkInGroup(), members);
      if (!r) {
        std::lock_guard lock(mu);
        if (failures++ == 0) firstError = r.error().message();
      }
    }
  };
  {
    std::jthread a([&] { run(up); });
    std::jthread b([&] { run(down); });
  }
  EXPECT_EQ(failures, 0) << firstError;
  EXPECT_EQ(pg_.sql("SELECT count(*) FROM agents_agent WHERE version IN ('up', 'down')"), std::to_string(kAgents));
}

}  // namespace
}  // namespace api
