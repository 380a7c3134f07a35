// One connection whose backend dies with answers still unread: every answer that
// arrived reaches its statement, and only the statements never answered are lost.
// And the server's notices, which reach the connection's sink, also while idle.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn_string.h"
#include "db/connect_settings.h"
#include "db/pg_connection.h"
#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::waitUntil;

std::unique_ptr<db::PgConnection> openConnection(const PgServer& pg, db::NoticeSink notices = {}) {
  auto parsed = db::parseConnString(db::buildConnString(settingsFor(pg, "disable")));
  EXPECT_TRUE(parsed);
  auto keywords = db::connectKeywords(*parsed, db::defaultTrustedRootsFile());
  EXPECT_TRUE(keywords);
  auto conn = db::PgConnection::open(*keywords, std::move(notices));
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// Statements sent on one connection and the outcome of each, by their order.
class Sent {
 public:
  explicit Sent(db::PgConnection& conn) : conn_(conn) {}

  // An outcome given at once is the statement's own; the others come in order.
  void send(const std::string& sql) {
    outcomes_.emplace_back();
    if (auto now = conn_.send(sql, {})) {
      outcomes_.back() = std::move(*now);
    } else {
      inFlight_.push_back(outcomes_.size() - 1);
    }
  }

  // Progresses the connection until every statement has its outcome.
  bool drive() {
    return waitUntil(
        [&] {
          pollfd p{conn_.socket(), static_cast<short>(POLLIN | (conn_.wantsWrite() ? POLLOUT : 0)), 0};
          if (p.fd >= 0) ::poll(&p, 1, 10);
          std::vector<db::StatementOutcome> got;
          conn_.progress(got);
          for (auto& o : got) {
            if (inFlight_.empty()) {
              ADD_FAILURE() << "an outcome for no statement";
              return true;
            }
            outcomes_[inFlight_.front()] = std::move(o);
            inFlight_.pop_front();
          }
          return inFlight_.empty() && conn_.inFlight() == 0;
        },
        20s);
  }

  const std::vector<std::optional<db::StatementOutcome>>& outcomes() const { return outcomes_; }

 private:
  db::PgConnection& conn_;
  std::vector<std::optional<db::StatementOutcome>> outcomes_;
  std::deque<std::size_t> inFlight_;
};

std::string describe(const std::optional<db::StatementOutcome>& outcome) {
  if (!outcome) return "none";
  const auto& o = *outcome;
  return (o.result ? "rows " + std::to_string(*o.result) : o.result.error().message()) +
         (o.retry ? " (retry)" : "") + (o.keep ? " (keep)" : "");
}

TEST(PgConnectionTest, AnAnswerReadBeforeTheBackendDiedIsItsStatementsOutcome) {
  // Sending after the backend died makes libpq read, while it writes, what had
  // arrived: the INSERT's answer and the FATAL that ended the statement behind it.
  struct Case {
    const char* name;
    std::size_t laterBytes;  // padding of each statement sent after the backend died
  };
  const Case cases[] = {{"small statements", 0}, {"statements beyond libpq's output buffer", 200 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgServer pg;
    pg.sql("CREATE TABLE t (v int); ALTER TABLE t OWNER TO natsapi");
    auto conn = openConnection(pg);
    ASSERT_NE(conn, nullptr);

    Sent sent(*conn);
    sent.send("INSERT INTO t VALUES (1)");
    sent.send("SELECT pg_sleep(60)");
    ASSERT_TRUE(waitUntil(
        [&] {
          return pg.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'natsapi' AND state = 'active' "
                        "AND query LIKE 'SELECT pg_sleep%'") == "1";
        },
        20s));
    ASSERT_EQ(pg.sql("SELECT count(*) FROM t"), "1");
    pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'natsapi'");
    ASSERT_TRUE(waitUntil([&] { return pg.backendCount() == 0; }, 20s));

    const std::string padding(c.laterBytes, 'x');
    const std::string later = "SELECT 3 /*" + padding + "*/";
    const bool corked = conn->setCorked(true);
    sent.send(later);
    sent.send(later);
    if (corked) conn->setCorked(false);
    ASSERT_TRUE(sent.drive());
    const auto& outcomes = sent.outcomes();

    std::string all;
    for (const auto& o : outcomes) all += describe(o) + "; ";
    SCOPED_TRACE(all);
    ASSERT_EQ(outcomes.size(), 4u);
    for (const auto& o : outcomes) ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(outcomes[0]->result);
    EXPECT_EQ(*outcomes[0]->result, 1);
    EXPECT_FALSE(outcomes[0]->retry);
    ASSERT_FALSE(outcomes[1]->result);
    EXPECT_EQ(outcomes[1]->result.error().message().rfind(
                  "FATAL:  terminating connection due to administrator command", 0),
              0u);
    EXPECT_TRUE(outcomes[1]->retry);
    for (std::size_t i = 2; i < outcomes.size(); ++i) {
      EXPECT_FALSE(outcomes[i]->result);
      EXPECT_TRUE(outcomes[i]->retry);
    }
    EXPECT_TRUE(conn->broken());
  }
}

TEST(PgConnectionTest, TheServersNoticesReachTheSinkAsSeverityAndTextAlsoWhileIdle) {
  PgServer pg;
  std::vector<std::string> heard;  // this thread's alone: the sink runs in send() and progress()
  auto conn = openConnection(pg, [&](std::string_view notice) { heard.emplace_back(notice); });
  ASSERT_NE(conn, nullptr);
  Sent sent(*conn);
  sent.send("DO $$ BEGIN RAISE NOTICE 'one'; RAISE WARNING 'two' USING DETAIL = 'not in the line'; END $$");
  ASSERT_TRUE(sent.drive());
  EXPECT_EQ(heard, (std::vector<std::string>{"NOTICE: one", "WARNING: two"}));

  // Nothing in flight: the server's reason for ending the session is heard all the same.
  pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + pg.user() + "'");
  ASSERT_TRUE(waitUntil(
      [&] {
        pollfd p{conn->socket(), POLLIN, 0};
        if (p.fd >= 0) ::poll(&p, 1, 10);
        std::vector<db::StatementOutcome> none;
        conn->progress(none);
        return conn->broken();
      },
      10s));
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2], "FATAL: terminating connection due to administrator command");
}

}  // namespace
