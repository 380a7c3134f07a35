// The running service's monitoring endpoint: report counts read back through a
// real Prometheus server, promtool's verdict on a scrape, bad requests,
// readiness while the servers come and go, and start-up failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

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

// The service with a metrics address, started and stopped by the test.
class MonitoredService {
 public:
  explicit MonitoredService(ServiceHarness& h) : h_(h), port_(testsupport::freePort()) {}
  ~MonitoredService() { process_.stop(); }

  int port() const { return port_; }
  testsupport::Process& process() { return process_; }
  std::string log() const { return testsupport::readFile(logPath_); }

  void spawn(const std::string& metrics) {
    std::string json = h_.defaultConfigJson();
    json.insert(json.rfind('}'), ", \"metrics\": \"" + metrics + "\"");
    testsupport::SpawnOptions spawn;
    spawn.argv = {serviceBinary(), "-config", h_.writeConfig("monitored.conf", json)};
    spawn.stderrPath = logPath_;
    spawn.stdoutPath = logPath_;
    process_ = testsupport::Process::spawn(spawn);
  }

  // Spawns on the free port and waits until /readyz says ready and the NATS
  // server lists the subscription to "*".
  void start() {
    spawn("127.0.0.1:" + std::to_string(port_));
    std::string last;
    const bool up = testsupport::waitUntil(
        [&] {
          if (!process_.running()) return true;
          const auto ready = httpGet(port_, "/readyz", 2s);
          const auto subs = httpGet(h_.nats().monitorPort(), "/connz?subs=1", 2s);
          last = std::to_string(ready.status) + " " + ready.body + subs.body;
          return ready.status == 200 && subs.body.find("\"*\"") != std::string::npos;
        },
        20s);
    if (!up || !process_.running()) throw std::runtime_error("service did not come up: " + last + log());
  }

  // /readyz until it answers `status`; returns the last body.
  std::string waitReady(int status, std::chrono::milliseconds timeout = 20s) {
    std::string body;
    testsupport::waitUntil(
        [&] {
          auto r = httpGet(port_, "/readyz", 5s);
          body = std::to_string(r.status) + " " + r.body;
          return r.status == status;
        },
        timeout);
    return body;
  }

 private:
  ServiceHarness& h_;
  const int port_;
  const std::string logPath_ = h_.writeConfig("monitored.log", "");
  testsupport::Process process_;
};

ServiceOptions monitoredOptions() {
  ServiceOptions options;
  options.logLevel = "info";
  options.agents = {"m1", "m2"};
  options.nats.monitoring = true;
  return options;
}

std::map<std::string, std::string> byKind(const std::vector<PrometheusServer::Sample>& samples) {
  std::map<std::string, std::string> out;
  for (const auto& s : samples) out[s.labels.at("kind")] = s.value;
  return out;
}

class Monitoring : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<ServiceHarness>(monitoredOptions());
    service_ = std::make_unique<MonitoredService>(*harness_);
    service_->start();
  }
  static void TearDownTestSuite() {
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

TEST_F(Monitoring, AScrapeIsCleanForPromtool) {
  const auto scrape = httpGet(service().port(), "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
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
  const auto big = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'x') +
                                          "\r\n\r\n");
  EXPECT_NE(big.status, 200);
  EXPECT_EQ(httpGet(port, "/healthz").body, "ok\n");
  EXPECT_EQ(httpGet(port, "/metrics").status, 200);
  EXPECT_TRUE(service().process().running());
}

TEST(MonitoringReadiness, FollowsTheNatsLinkAndTheDatabase) {
  ServiceHarness h(monitoredOptions());
  MonitoredService service(h);
  service.start();
  EXPECT_EQ(service.waitReady(200), "200 ok\n");

  h.nats().stop();
  EXPECT_EQ(service.waitReady(503), "503 nats: reconnecting to 127.0.0.1:" + std::to_string(h.nats().port()) + "\n");
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_nats_connected 0\n"), std::string::npos);
  h.nats().start();
  EXPECT_EQ(service.waitReady(200), "200 ok\n");
  EXPECT_NE(httpGet(service.port(), "/metrics").body.find("\nnats_api_nats_reconnects_total 1\n"),
            std::string::npos);

  h.pg().stop();
  const std::string down = service.waitReady(503);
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
  const int taken = testsupport::listenOnLoopback(port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string metrics;
    std::string line;
  };
  const Case cases[] = {
      {"localhost", "level=fatal msg=\"metrics: bad address \\\"localhost\\\": missing :PORT"},
      {"[::1]:99999", "level=fatal msg=\"metrics: bad address \\\"[::1]:99999\\\": the port is not a number"},
      {address, "level=fatal msg=\"metrics: cannot listen on \\\"" + address + "\\\": Address already in use\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics);
    MonitoredService service(h);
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
