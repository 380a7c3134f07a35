#pragma once
// The whole service under test: a private PostgreSQL with the agents table, a
// nats-server with the service's user, the nats-api binary started with a
// configuration for both, and an independent publisher (the C client) that
// sends reports the way agents do.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

struct __natsConnection;

namespace e2e {

inline constexpr const char* kNatsUser = "brindlemoor";
inline constexpr const char* kNatsKey = "agent-key-1";

// Publishes with the kind label in the reply field.
class Publisher {
 public:
  // caFile: trust this CA and speak TLS (for a server that demands it).
  explicit Publisher(const std::string& url, const std::string& user = kNatsUser,
                     const std::string& password = kNatsKey, const std::string& caFile = "");
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void publish(const std::string& subject, const std::string& label, const std::string& payload);
  void flush();

 private:
  __natsConnection* conn_ = nullptr;
};

struct ServiceOptions {
  std::string logLevel = "debug";
  // Replaces the default schema (sql/agents_agent.sql) when set.
  std::optional<std::string> schema;
  std::vector<std::string> agents = {"agent-1"};
  // The NATS server; user and password default to the service's.
  testsupport::NatsServerOptions nats;
  // The service's server list; default: the server's plain URL.
  std::function<std::string(testsupport::NatsServer&)> natsUrl;
  // The publisher's URL; default: the server's TLS URL with tls, else its plain one.
  std::function<std::string(testsupport::NatsServer&)> publisherUrl;
  // Extra environment of the service process ("NAME=value").
  std::vector<std::string> serviceEnv;
  // Members added to the default configuration, e.g. R"("stop_timeout": 2)".
  std::string extraConfig;
};

class ServiceHarness {
 public:
  explicit ServiceHarness(ServiceOptions options = {});
  ~ServiceHarness();

  testsupport::PgServer& pg() { return *pg_; }
  testsupport::NatsServer& nats() { return *nats_; }

  // Starts nats-api with the configuration and waits until its subscription is
  // live (a probe message on a subject it ignores has been answered by the
  // server's flush, and the service's startup notice, if any, is written).
  void startService();
  void addServiceEnv(const std::string& entry) { options_.serviceEnv.push_back(entry); }
  // Starts nats-api without waiting for it to come up.
  void spawnService();
  testsupport::Process& service() { return service_; }
  std::string serviceLog() const;

  Publisher& publisher();

  // Runs `query` until it returns `expected` or the timeout passes; returns the last result.
  std::string waitForSql(const std::string& query, const std::string& expected,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the service log contains `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A configuration file for both servers, with every key; tests may alter fields.
  std::string writeConfig(const std::string& name, const std::string& json) const;
  std::string defaultConfigJson() const;

 private:
  ServiceOptions options_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PgServer> pg_;
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<Publisher> publisher_;
  testsupport::Process service_;
  std::string logPath_;
};

// A suite whose tests share one running service: start it in SetUpTestSuite
// with startShared, stop it in TearDownTestSuite with stopShared.
class SharedServiceTest : public ::testing::Test {
 protected:
  static void startShared(ServiceOptions options) {
    harness_ = std::make_unique<ServiceHarness>(std::move(options));
    harness_->startService();
  }
  static void stopShared() { harness_.reset(); }
  static ServiceHarness& h() { return *harness_; }
  // Publishes one report and flushes, so that it has reached the server.
  static void send(const std::string& label, const std::string& payload) {
    h().publisher().publish("agents", label, payload);
    h().publisher().flush();
  }

 private:
  static inline std::unique_ptr<ServiceHarness> harness_;
};

// The nats-api binary built beside the tests.
std::string serviceBinary();

// Runs nats-api with `args` to completion (bounded); returns the exit code and the
// standard output and error separately.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
RunResult runService(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Counts every UPDATE of agents_agent that commits, apart from the readiness
// probe's, in a sequence: its increments survive whatever the statement does next.
void countRowUpdates(ServiceHarness& harness);
long rowUpdates(ServiceHarness& harness);

}  // namespace e2e
