// The running service's monitoring endpoint: report counts read back through a
// real Prometheus server, promtool's verdict on a scrape, bad requests,
// readiness while the servers come and go, and start-up failures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "monitored_service.h"
#include "payload.h"
#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/prometheus.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::httpExchange;
using testsupport::httpGet;
using testsupport::PrometheusServer;

std::map<std::string, std::string> byKind(const std::vector<PrometheusServer::Sample>& samples) {
  std::map<std::string, std::string> out;
  // A sample without a kind label throws here, and a second one of the same kind would replace the
  // first.
  for (const auto& s : samples) out[s.labels.at("kind")] = s.value;
  return out;
}

class Monitoring : public testing::Test {
 protected:
  // One service for the suite. Only the first test publishes reports, while the others that share
  // it send just HTTP requests, which is what lets the first expect exact totals.
  static void SetUpTestSuite() {
    harness_ = std::make_unique<ServiceHarness>(monitoredOptions());
    service_ = std::make_unique<MonitoredService>(*harness_);
    service_->start();
  }
  static void TearDownTestSuite() {
    // The service goes first, since it holds a reference to the harness and uses its servers.
    service_.reset();
    harness_.reset();
  }
  static ServiceHarness& h() { return *harness_; }
  static MonitoredService& service() { return *service_; }

 private:
  static inline std::unique_ptr<ServiceHarness> harness_;
  static inline std::unique_ptr<MonitoredService> service_;
};

TEST_F(Monitoring, PrometheusReadsTheExactCountsOfEachKind) {
  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(service().port())});
  auto scrapes = [&] {
    const auto r = prometheus.query("count_over_time(up[5m])");
    return r.empty() ? 0 : std::stoi(r[0].value);
  };
  // Prometheus applies new targets a few seconds after it starts.
  const auto targetUp = prometheus.waitFor("up", [](const auto& r) { return r.size() == 1 && r[0].value == "1"; });
  ASSERT_EQ(targetUp.size(), 1u);
  ASSERT_EQ(targetUp[0].value, "1");
  // Held open, sending nothing, while Prometheus goes on scraping.
  HttpConnection idle(service().port());
  const int scrapesBefore = scrapes();

  h().pg().sql("ALTER TABLE agents_agent ADD CONSTRAINT refused_version CHECK (version <> 'refuse-me')");
  const std::string undecodable("\xc1", 1);
  Publisher& pub = h().publisher();
  for (int i = 0; i < 3; ++i) pub.publish("agents", "agent-hello", MapPayload().text("agent_id", "m1").build());
  pub.publish("agents", "agent-hello", MapPayload().text("agent_id", "m1").text("version", "refuse-me").build());
  pub.publish("agents", "agent-hello", undecodable);
  pub.publish("agents", "agent-hello", "");
  for (int i = 0; i < 2; ++i) {
    pub.publish("agents", "agent-publicip",
                MapPayload().text("agent_id", "m2").text("public_ip", "198.51.100." + std::to_string(i)).build());
  }
  pub.publish("agents", "agent-agentinfo",
              MapPayload().text("agent_id", "m2").text("hostname", "h").text("logged_in_username", "u").build());
  pub.publish("agents", "agent-disks",
              MapPayload().text("agent_id", "m2").with("disks", [](Packer& p) { p.pack_array(0); }).build());
  pub.publish("agents", "agent-winsvc", undecodable);
  for (const char* label : {"agent-unknown", "agent-unknown", "", "Agent-Hello"}) {
    pub.publish("agents", label, MapPayload().text("agent_id", "m1").build());
  }
  pub.flush();

  // Once Prometheus has scraped the drained service.
  const auto drained = prometheus.waitFor(
      "sum(nats_api_reports_applied_total) + sum(nats_api_reports_failed_total) + "
      "sum(nats_api_reports_undecodable_total) + sum(nats_api_reports_in_flight)",
      [](const auto& r) { return r.size() == 1 && r[0].value == "11"; });
  ASSERT_EQ(drained.size(), 1u);
  ASSERT_EQ(drained[0].value, "11") << service().log();
  const auto settled = prometheus.waitFor("nats_api_reports_in_flight", [](const auto& r) {
    return r.size() == 1 && r[0].value == "0";
  });
  ASSERT_EQ(settled.size(), 1u);
  ASSERT_EQ(settled[0].value, "0");

  using Counts = std::map<std::string, std::string>;
  const Counts zero{{"agent-hello", "0"},     {"agent-publicip", "0"}, {"agent-agentinfo", "0"},
                    {"agent-disks", "0"},     {"agent-winsvc", "0"},   {"agent-wmi", "0"}};
  auto with = [&](std::initializer_list<std::pair<const char*, const char*>> set) {
    Counts c = zero;
    for (const auto& [kind, n] : set) c[kind] = n;
    return c;
  };
  EXPECT_EQ(byKind(prometheus.query("nats_api_reports_received_total")),
            with({{"agent-hello", "6"}, {"agent-publicip", "2"}, {"agent-agentinfo", "1"}, {"agent-disks", "1"},
                  {"agent-winsvc", "1"}}));
  EXPECT_EQ(byKind(prometheus.query("nats_api_reports_applied_total")),
            with({{"agent-hello", "3"}, {"agent-publicip", "2"}, {"agent-agentinfo", "1"}, {"agent-disks", "1"}}));
  EXPECT_EQ(byKind(prometheus.query("nats_api_reports_failed_total")), with({{"agent-hello", "1"}}));
  EXPECT_EQ(byKind(prometheus.query("nats_api_reports_undecodable_total")),
            with({{"agent-hello", "2"}, {"agent-winsvc", "1"}}));
  EXPECT_EQ(byKind(prometheus.query("nats_api_report_duration_seconds_count")),
            with({{"agent-hello", "4"}, {"agent-publicip", "2"}, {"agent-agentinfo", "1"}, {"agent-disks", "1"}}));
  // Every kind: received = applied + failed + undecodable.
  EXPECT_EQ(byKind(prometheus.query("nats_api_reports_received_total - ignoring() (nats_api_reports_applied_total + "
                                    "nats_api_reports_failed_total + nats_api_reports_undecodable_total)")),
            zero);
  const auto ignored = prometheus.query("nats_api_reports_ignored_total");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].value, "4");
  EXPECT_EQ(ignored[0].labels.at("job"), "nats-api");
  const auto connected = prometheus.query("nats_api_nats_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].value, "1");
  // The reports' nine statements; not the start-up check nor the readiness probes.
  const auto statements = prometheus.query("nats_api_db_statement_duration_seconds_count");
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].value, "9");
  const auto up = prometheus.query("up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].value, "1");

  // The idle client was cut off unanswered; the scrapes went on meanwhile.
  EXPECT_TRUE(idle.waitClosed(10s));
  EXPECT_EQ(idle.received(), "");
  EXPECT_EQ(prometheus.query("up")[0].value, "1");
  EXPECT_GE(scrapes() - scrapesBefore, 3);
}

// The packaged dashboard: valid JSON whose every panel queries through the
// data-source variable, and whose every query gives at least one series from
// a real Prometheus that scraped the service through a workload.
TEST_F(Monitoring, EveryDashboardQueryHasSeriesAfterAWorkload) {
  const std::string path = std::string(NATSAPI_SOURCE_DIR) + "/packaging/nats-api-dashboard.json";
  const auto dashboard = nlohmann::json::parse(testsupport::readFile(path), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded()) << path << " is not valid JSON";
  const nlohmann::json kDataSource = {{"type", "prometheus"}, {"uid", "${datasource}"}};
  bool hasVariable = false;
  for (const auto& variable : dashboard.at("templating").at("list")) {
    if (variable.at("type") == "datasource") {
      hasVariable = variable.at("name") == "datasource" && variable.at("query") == "prometheus";
    } else {
      EXPECT_EQ(variable.at("datasource"), kDataSource) << variable.at("name");
    }
  }
  EXPECT_TRUE(hasVariable) << "no Prometheus data-source variable named datasource";

  std::vector<std::pair<std::string, std::string>> queries;  // panel title, expression
  for (const auto& panel : dashboard.at("panels")) {
    if (panel.at("type") == "row") {
      EXPECT_FALSE(panel.contains("targets"));
      continue;
    }
    const std::string title = panel.at("title");
    EXPECT_EQ(panel.at("datasource"), kDataSource) << title;
    ASSERT_FALSE(panel.at("targets").empty()) << title;
    for (const auto& target : panel.at("targets")) {
      EXPECT_EQ(target.at("datasource"), kDataSource) << title;
      std::string expr = target.at("expr");
      // Grafana's own variables, as it would fill them in.
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"$__rate_interval", "1m"}, {"$instance", ".+"}}) {
        for (auto at = expr.find(name); at != std::string::npos; at = expr.find(name)) expr.replace(at, name.size(), value);
      }
      EXPECT_EQ(expr.find('$'), std::string::npos) << title << ": " << expr;
      queries.emplace_back(title, expr);
    }
  }
  EXPECT_GE(queries.size(), 13u);

  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(service().port())});
  Publisher& pub = h().publisher();
  for (int i = 0; i < 3; ++i) pub.publish("agents", "agent-hello", MapPayload().text("agent_id", "m1").build());
  pub.publish("agents", "agent-agentinfo",
              MapPayload().text("agent_id", "m2").text("hostname", "h").text("logged_in_username", "u").build());
  pub.publish("agents", "agent-winsvc", std::string("\xc1", 1));
  pub.flush();
  const auto drained = prometheus.waitFor("sum(nats_api_reports_applied_total) + sum(nats_api_reports_undecodable_total)",
                                          [](const auto& r) { return r.size() == 1 && r[0].value == "5"; });
  ASSERT_EQ(drained.size(), 1u);
  ASSERT_EQ(drained[0].value, "5") << service().log();
  for (const auto& [title, expr] : queries) {
    SCOPED_TRACE(title + ": " + expr);
    // Rates need two scrapes in their window.
    const auto result = prometheus.waitFor(expr, [](const auto& r) { return !r.empty(); }, 10s);
    EXPECT_FALSE(result.empty());
  }
}

TEST_F(Monitoring, AScrapeIsCleanForPromtool) {
  const auto scrape = httpGet(service().port(), "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // promtool reads the metrics from standard input, so the scrape goes through a file and a shell
  // redirection.
  const std::string file = h().writeConfig("scrape.txt", scrape.body);
  std::string output;
  testsupport::SpawnOptions run;
  run.argv = {"sh", "-c", "promtool check metrics < '" + file + "'"};
  EXPECT_EQ(testsupport::runCommand(run, 30s, &output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(Monitoring, RefusesBadRequestsAndKeepsServing) {
  const int port = service().port();
  EXPECT_EQ(httpGet(port, "/nope").status, 404);
  EXPECT_EQ(httpGet(port, "/").status, 404);
  const auto post = httpGet(port, "/metrics", 10s, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(httpGet(port, "/readyz", 10s, "DELETE").status, 405);
  const auto head = httpGet(port, "/metrics", 10s, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A header of 1 MiB. Any outcome but 200 will do; what counts is that the requests after it are
  // still answered.
  const auto big = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'x') +
                                          "\r\n\r\n");
  EXPECT_NE(big.status, 200);
  EXPECT_EQ(httpGet(port, "/healthz").body, "ok\n");
  EXPECT_EQ(httpGet(port, "/metrics").status, 200);
  EXPECT_TRUE(service().process().running());
}

TEST(MonitoringReadiness, FollowsTheNatsLinkAndTheDatabase) {
  // A harness of its own, because stopping the servers would disturb the suite that shares one.
  ServiceHarness h(monitoredOptions());
  MonitoredService service(h);
  service.start();
  EXPECT_EQ(service.waitReady(200), "200 ok\n");

  h.nats().stop();
  EXPECT_EQ(service.waitReady(503), "503 nats: reconnecting to 127.0.0.1:" + std::to_string(h.nats().port()) + "\n");
  // The newlines on both sides tie the match to a whole line, so neither a comment line nor a
  // longer value can satisfy it.
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_nats_connected 0\n"), std::string::npos);
  h.nats().start();
  EXPECT_EQ(service.waitReady(200), "200 ok\n");
  // The first connection is not counted, so one stop and start gives exactly 1.
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_nats_reconnects_total 1\n"),
            std::string::npos);

  h.pg().stop();
  const std::string down = service.waitReady(503);
  // Only the start is fixed; libpq may add more after the reason, which must then stay on the same
  // line, as the next check demands.
  EXPECT_TRUE(down.starts_with("503 database: connection to server at \"127.0.0.1\", port " +
                               std::to_string(h.pg().port()) + " failed: Connection refused"))
      << down;
  EXPECT_EQ(down.find('\n'), down.size() - 1) << down;  // one line
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_db_reachable 0\n"), std::string::npos);
  h.pg().start();
  EXPECT_EQ(service.waitReady(200), "200 ok\n");
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_db_reachable 1\n"), std::string::npos);
  EXPECT_EQ(httpGet(service.port(), "/healthz").body, "ok\n");
}

TEST(MonitoringStartup, ABadOrTakenAddressIsFatalAndNamed) {
  ServiceHarness h(monitoredOptions());
  int port = 0;
  // Keeps the port occupied until the loop is over, so that the third case finds it taken.
  const int taken = testsupport::listenOnLoopback(port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string metrics;
    std::string line;
  };
  // The first two texts stop before the end of the log line and so allow more after them; the
  // third ends in a newline and fixes the whole tail. 99999 exceeds 65535, the highest port.
  const Case cases[] = {
      {"localhost", "level=fatal msg=\"metrics: bad address \\\"localhost\\\": missing :PORT"},
      {"[::1]:99999", "level=fatal msg=\"metrics: bad address \\\"[::1]:99999\\\": the port is not a number"},
      {address, "level=fatal msg=\"metrics: cannot listen on \\\"" + address + "\\\": Address already in use\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics);
    MonitoredService service(h);
    // spawn() and not start(): the service is expected to exit, and start() would throw.
    service.spawn(c.metrics);
    const auto status = service.process().wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::exitCode(*status), 1);
    EXPECT_NE(service.log().find(c.line), std::string::npos) << service.log();
  }
  ::close(taken);
}

}  // namespace
}  // namespace e2e
