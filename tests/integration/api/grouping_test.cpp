// Check-ins and public IPs that wait together share a statement: a burst keeps
// every agent's latest report of each kind with one row update per report and far
// fewer statements than reports; a bad value fails its own report only; two
// instances over the same agents never deadlock; each agent's reports of a kind
// are applied in the order received; and "group_statements": false keeps one
// statement per report.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle_support.h"
#include "payload.h"
#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/workload.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

long burstSize() {
  // Smaller on a small machine and under sanitizers: the same paths.
  return testsupport::sizeFromEnv("NATSAPI_GROUP_BURST_REPORTS", 100000);
}

std::string publicIp(const std::string& agent, const std::string& address) {
  return MapPayload().text("agent_id", agent).text("public_ip", address).build();
}

// The service's own count of statements and of the reports they ran for.
struct StatementFigures {
  long statements = -1;
  long reports = -1;
};
StatementFigures statementFigures(int metricsPort) {
  const auto reply = testsupport::httpGet(metricsPort, "/metrics");
  StatementFigures f;
  auto read = [&](const std::string& name) {
    const auto at = reply.body.find("\n" + name + " ");
    return at == std::string::npos ? -1L : std::atol(reply.body.c_str() + at + name.size() + 2);
  };
  f.statements = read("nats_api_db_rows_per_statement_count");
  f.reports = read("nats_api_db_rows_per_statement_sum");
  return f;
}

ServiceOptions withMetrics(int port, const std::string& more = "") {
  ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  options.extraConfig = "\"metrics\": \"127.0.0.1:" + std::to_string(port) + "\"" + (more.empty() ? "" : ", " + more);
  return options;
}

// True once a statement of the service waits behind the table's lock.
bool aStatementWaitsOnALock(ServiceHarness& h) {
  return testsupport::waitUntil(
      [&] { return std::stoi(h.pg().sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")) > 0; },
      10s);
}

TEST(Grouping, BurstLeavesEveryAgentsLatestOfEachKindWithOneRowUpdatePerReport) {
  const long total = burstSize();
  constexpr int kAgents = 5000;
  const int metrics = testsupport::freePort();
  ServiceHarness h(withMetrics(metrics));
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(kAgents - 1) + ") AS i");
  h.pg().sql("ALTER SYSTEM SET synchronous_commit = off");  // the commit speed is not under test
  h.pg().sql("SELECT pg_reload_conf()");
  countRowUpdates(h);
  h.startService();
  const StatementFigures before = statementFigures(metrics);

  // Each agent's reports are numbered; one round of the agents in four is of public IPs.
  std::map<std::string, std::pair<std::string, std::string>> latest;  // agent: version, address
  for (long i = 0; i < total; ++i) {
    const std::string agent = "agent-" + std::to_string(i % kAgents);
    const std::string n = std::to_string(i);
    if ((i / kAgents) % 4 == 3) {
      h.publisher().publish("agents", "agent-publicip", publicIp(agent, "ip-" + n));
      latest[agent].second = "ip-" + n;
    } else {
      h.publisher().publish("agents", "agent-hello", checkInPayload(agent, "v" + n));
      latest[agent].first = "v" + n;
    }
  }
  h.publisher().flush();

  long done = 0;
  EXPECT_TRUE(testsupport::waitUntil([&] { return (done = rowUpdates(h)) >= total || !h.service().running(); }, 120s))
      << done << " of " << total;
  ASSERT_TRUE(h.service().running()) << h.serviceLog().substr(0, 4000);
  EXPECT_EQ(rowUpdates(h), total);

  std::map<std::string, std::pair<std::string, std::string>> stored;
  const std::string rows =
      h.pg().sql("SELECT string_agg(agent_id || ' ' || version || ' ' || coalesce(public_ip, '-'), ',') FROM "
                 "agents_agent WHERE agent_id LIKE 'agent-%'");
  long wrong = 0;
  for (std::size_t at = 0; at < rows.size();) {
    std::size_t end = rows.find(',', at);
    if (end == std::string::npos) end = rows.size();
    const std::string row = rows.substr(at, end - at);
    const auto a = row.find(' '), b = row.find(' ', a + 1);
    const auto& want = latest[row.substr(0, a)];
    if (row.substr(a + 1, b - a - 1) != want.first || row.substr(b + 1) != (want.second.empty() ? "-" : want.second)) {
      if (wrong++ < 5) ADD_FAILURE() << row << " wants " << want.first << " " << want.second;
    }
    at = end + 1;
  }
  EXPECT_EQ(wrong, 0);

  // Counted once the outcomes are in (readiness probes may add a few reports).
  StatementFigures after;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return (after = statementFigures(metrics)).reports - before.reports >= total; }, 10s));
  const long statements = after.statements - before.statements;
  EXPECT_LT(statements * 5, total) << statements << " statements";
  EXPECT_EQ(h.serviceLog().find("level=error"), std::string::npos) << h.serviceLog().substr(0, 4000);
}

TEST(Grouping, InAGroupABadVersionAndARefusedAddressFailOnlyTheirOwnReports) {
  ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'g' || i FROM generate_series(0, 49) AS i");
  h.pg().sql("ALTER TABLE agents_agent ADD CONSTRAINT public_ip_not_refused CHECK (public_ip <> 'refused')");
  h.startService();

  {
    // Held: the reports wait together, and go out in groups when it goes.
    TableLock lock(h.pg());
    for (int i = 0; i < 50; ++i) {
      const std::string agent = "g" + std::to_string(i);
      h.publisher().publish("agents", "agent-hello", checkInPayload(agent, i == 37 ? "bad\xff" : "ok"));
      h.publisher().publish("agents", "agent-publicip", publicIp(agent, i == 41 ? "refused" : "203.0.113.1"));
    }
    h.publisher().flush();
    ASSERT_TRUE(aStatementWaitsOnALock(h));
    lock.release();
  }
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM agents_agent WHERE version = 'ok'", "49"), "49");
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM agents_agent WHERE public_ip = '203.0.113.1'", "49"), "49");
  ASSERT_TRUE(waitForLogCount(h, "level=error", 2, 10s)) << h.serviceLog();
  const std::string log = h.serviceLog();
  EXPECT_EQ(occurrences(log, "level=error"), 2u) << log;
  EXPECT_NE(log.find("msg=\"ERROR:  invalid byte sequence for encoding \\\"UTF8\\\": 0xff"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"ERROR:  new row for relation \\\"agents_agent\\\" violates check constraint "
                     "\\\"public_ip_not_refused\\\""),
            std::string::npos)
      << log;
  EXPECT_EQ(h.pg().sql("SELECT version || coalesce(public_ip, '-') FROM agents_agent WHERE agent_id = 'g37'"),
            "203.0.113.1");
  EXPECT_EQ(h.pg().sql("SELECT version || coalesce(public_ip, '-') FROM agents_agent WHERE agent_id = 'g41'"), "ok-");
  // The server saw the bad values in a shared statement first, and refused it.
  const std::string serverLog = testsupport::readFile(h.pg().logFile());
  EXPECT_NE(serverLog.find("STATEMENT:  WITH v AS"), std::string::npos) << serverLog.substr(0, 4000);
}

TEST(Grouping, TwoInstancesOverTheSameAgentsApplyEveryReportWithoutADeadlock) {
  const long total = burstSize() / 2;
  constexpr int kAgents = 500;
  ServiceOptions options;
  options.logLevel = "info";
  options.agents.clear();
  options.extraConfig = R"("queue": "intake")";
  ServiceHarness h(options);
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, " +
             std::to_string(kAgents - 1) + ") AS i");
  h.pg().sql("ALTER SYSTEM SET synchronous_commit = off");
  h.pg().sql("SELECT pg_reload_conf()");
  countRowUpdates(h);
  h.startService();
  testsupport::TempDir dir;
  NotifyListener notify;
  testsupport::SpawnOptions spawn;
  spawn.argv = {serviceBinary(), "-config", h.writeConfig("second.conf", h.defaultConfigJson()), "-log", "info"};
  spawn.extraEnv = {notify.env()};
  spawn.stderrPath = dir.file("log");
  testsupport::Process second = testsupport::Process::spawn(spawn);
  ASSERT_TRUE(notify.waitFor("READY=1", 20s)) << testsupport::readFile(dir.file("log"));

  {
    // Both instances hold their share when the lock goes: their statements meet.
    TableLock lock(h.pg());
    for (long i = 0; i < total; ++i) {
      const std::string agent = "agent-" + std::to_string(i % kAgents);
      if (i % 3 == 2) {
        h.publisher().publish("agents", "agent-publicip", publicIp(agent, "ip-" + std::to_string(i)));
      } else {
        h.publisher().publish("agents", "agent-hello", checkInPayload(agent, "v" + std::to_string(i)));
      }
    }
    h.publisher().flush();
    lock.release();
  }
  long done = 0;
  EXPECT_TRUE(testsupport::waitUntil([&] { return (done = rowUpdates(h)) >= total; }, 120s)) << done;
  EXPECT_EQ(rowUpdates(h), total);
  for (const std::string& log : {h.serviceLog(), testsupport::readFile(dir.file("log"))}) {
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);
  }
  EXPECT_EQ(testsupport::readFile(h.pg().logFile()).find("deadlock"), std::string::npos);
  second.stop();
}

TEST(Grouping, OneAgentsReportsOfEachKindAreAppliedInTheOrderReceived) {
  ServiceOptions options;
  options.logLevel = "info";
  options.agents = {"o1"};
  ServiceHarness h(options);
  h.pg().sql(
      "CREATE TABLE applied (n bigserial, kind text, value text); "
      "CREATE FUNCTION record_applied() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
      "IF NEW.version IS DISTINCT FROM OLD.version THEN INSERT INTO applied (kind, value) VALUES ('v', NEW.version); "
      "END IF; "
      "IF NEW.public_ip IS DISTINCT FROM OLD.public_ip THEN INSERT INTO applied (kind, value) VALUES ('ip', "
      "NEW.public_ip); END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER record_applied AFTER UPDATE ON agents_agent FOR EACH ROW "
      "WHEN (NEW.agent_id = 'o1') EXECUTE FUNCTION record_applied()");
  h.startService();

  // Back to back, with inventories and agent information between; every seventh
  // check-in too large for the delivery thread, so that it goes by a worker.
  constexpr int kReports = 1500;
  const std::string pad(5000, 'x');
  auto number = [](int i) {
    std::string s = std::to_string(i);
    return std::string(5 - s.size(), '0') + s;
  };
  for (int i = 1; i <= kReports; ++i) {
    MapPayload hello;
    hello.text("agent_id", "o1").text("version", "v" + number(i));
    if (i % 7 == 0) hello.text("padding", pad);
    h.publisher().publish("agents", "agent-hello", hello.build());
    if (i % 3 == 0) h.publisher().publish("agents", "agent-publicip", publicIp("o1", "ip" + number(i)));
    if (i % 10 == 0) {
      h.publisher().publish(
          "agents", "agent-disks",
          MapPayload()
              .text("agent_id", "o1")
              .with("disks",
                    [i](Packer& p) {
                      p.pack_array(1);
                      p.pack_map(1);
                      p.pack(std::string("device"));
                      p.pack("d" + std::to_string(i));
                    })
              .build());
      h.publisher().publish("agents", "agent-agentinfo",
                            MapPayload().text("agent_id", "o1").text("hostname", "h" + number(i)).build());
    }
  }
  h.publisher().flush();
  const std::string last = "v" + number(kReports);
  EXPECT_EQ(h.waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'o1'", last, 30s), last);
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM applied WHERE kind = 'v'", std::to_string(kReports), 30s),
            std::to_string(kReports));
  // Zero-padded, so text order is receipt order.
  EXPECT_EQ(h.pg().sql("SELECT count(*) FROM (SELECT value, lag(value) OVER (PARTITION BY kind ORDER BY n) AS prev "
                       "FROM applied) s WHERE value <= prev"),
            "0");
  EXPECT_EQ(h.waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'o1'", "ip" + number(kReports), 10s),
            "ip" + number(kReports));
  EXPECT_EQ(h.waitForSql("SELECT hostname FROM agents_agent WHERE agent_id = 'o1'", "h" + number(kReports), 10s),
            "h" + number(kReports));
  EXPECT_EQ(h.pg().sql("SELECT disks::text FROM agents_agent WHERE agent_id = 'o1'"),
            "[{\"free\": \"\", \"used\": \"\", \"total\": \"\", \"device\": \"d" + std::to_string(kReports) +
                "\", \"fstype\": \"\", \"percent\": 0}]");
  EXPECT_EQ(h.serviceLog().find("level=error"), std::string::npos) << h.serviceLog().substr(0, 4000);
}

TEST(Grouping, WithGroupStatementsOffEveryReportHasAStatementOfItsOwn) {
  const int metrics = testsupport::freePort();
  ServiceHarness h(withMetrics(metrics, R"("group_statements": false)"));
  h.pg().sql("INSERT INTO agents_agent (agent_id) SELECT 'agent-' || i FROM generate_series(0, 499) AS i");
  h.startService();
  const StatementFigures before = statementFigures(metrics);
  {
    // Waiting together, as in a burst: they would share statements if they could.
    TableLock lock(h.pg());
    for (int i = 0; i < 500; ++i) {
      h.publisher().publish("agents", "agent-hello", checkInPayload("agent-" + std::to_string(i), "off"));
    }
    h.publisher().flush();
    ASSERT_TRUE(aStatementWaitsOnALock(h));
    lock.release();
  }
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM agents_agent WHERE version = 'off'", "500", 20s), "500");
  StatementFigures after;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return (after = statementFigures(metrics)).reports - before.reports >= 500; }, 10s));
  EXPECT_EQ(after.statements - before.statements, after.reports - before.reports);
}

}  // namespace
}  // namespace e2e
