// Where a report is handled: check-ins and public IPs on the delivery thread itself
// while the pool has room, inventories on the workers, and everything on the
// workers while the pool is full, so that the delivery thread never waits for
// the database behind a backlog.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/dispatch.h"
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
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return held_ == workers; });
  }
  ~BusyWorkers() { release(); }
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
  // The pool's limit taken by statements parked on a lock held elsewhere.
  auto holder = db::Pool::create("host=" + pg_.socketDir() + " port=" + std::to_string(pg_.port()) +
                                 " user=postgres dbname=" + pg_.database() + " sslmode=disable");
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->execute("SELECT pg_advisory_lock(1)", {}));
  for (std::size_t i = 0; i < db::Pool::kMaxPending; ++i) {
    pool_->submit({{"SELECT pg_advisory_xact_lock_shared(1)", {}}}, [this](const db::Pool::Outcome&) { ++parkedDone_; });
  }
  ASSERT_FALSE(pool_->hasRoom());

  // Run on a thread of its own: handled inline, it would wait for room until the lock goes.
  delivery = std::jthread([&] {
    dispatch("agent-hello", checkIn("a1", "3.0.0"));
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 10s));
  EXPECT_EQ(counts(ReportKind::Hello).received, 1u);
  EXPECT_EQ(counts(ReportKind::Hello).applied, 0u);

  ASSERT_TRUE((*holder)->execute("SELECT pg_advisory_unlock(1)", {}));
  EXPECT_EQ(waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'a1'", "3.0.0"), "3.0.0");
  ASSERT_TRUE(waitUntil([&] { return ledger_.inFlight() == 0; }, 20s));
  EXPECT_EQ(counts(ReportKind::Hello).applied, 1u);
  EXPECT_TRUE(waitUntil([&] { return parkedDone_ == static_cast<int>(db::Pool::kMaxPending); }, 20s));
}

}  // namespace
}  // namespace api
