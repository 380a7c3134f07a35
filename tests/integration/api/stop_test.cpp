// The orderly stop: what a stop signal does with the reports already received,
// its deadline, a second signal, and a stop whatever state the service is in.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle_support.h"
#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The expected log lines below spell out 300, so they must change together with this value.
constexpr int kBacklog = 300;
const std::string kHelloLine = "msg=\"Hello ";

// extraConfig holds further members for the service's JSON configuration, written without braces,
// such as "stop_timeout": 1.
ServiceOptions stopOptions(const std::string& extraConfig = "") {
  ServiceOptions o;
  o.logLevel = "debug";  // one line per decoded report: the backlog is counted by them
  o.nats.monitoring = true;
  o.extraConfig = extraConfig;
  return o;
}

// Publishes check-ins v0, v1, ... and waits until the service has decoded every
// one (its debug line), so that all of them wait in the pool behind the lock.
void publishHeldBacklog(ServiceHarness& h, int n) {
  // Lines already in the log are subtracted, so only this backlog is counted. The caller must hold
  // the table lock already, or the updates would be applied while they are still being counted.
  const std::size_t before = occurrences(h.serviceLog(), kHelloLine);
  for (int i = 0; i < n; ++i)
    h.publisher().publish("agents", "agent-hello", checkInPayload("agent-1", "v" + std::to_string(i)));
  h.publisher().flush();
  // A failed ASSERT leaves only this function, which is why each caller tests HasFatalFailure()
  // right after the call.
  ASSERT_TRUE(waitForLogCount(h, kHelloLine, before + n, 20s)) << h.serviceLog().substr(0, 2000);
}

// Gives -2 when the service has not ended within the timeout, so a comparison with 0 or 1 fails
// instead of reading an empty status.
int exitStatus(ServiceHarness& h, std::chrono::milliseconds timeout) {
  const auto status = h.service().wait(timeout);
  return status ? testsupport::exitCode(*status) : -2;
}

TEST(OrderlyStop, ReportsHeldAtTheSignalAreAllAppliedAndNothingMoreIsReceived) {
  ServiceHarness h(stopOptions());
  recordAppliedUpdates(h);
  // A session that ends without a Terminate message is logged at this level.
  h.pg().sql("ALTER SYSTEM SET log_min_messages = debug1");
  h.pg().sql("SELECT pg_reload_conf()");
  h.startService();
  // Taken once the service is running: from here on its updates wait, and the zero below confirms
  // that none got through before the signal.
  TableLock lock(h.pg());
  publishHeldBacklog(h, kBacklog);
  if (HasFatalFailure()) return;
  EXPECT_EQ(appliedUpdates(h), 0);

  h.service().signal(SIGTERM);
  ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 300 reports in flight")) << h.serviceLog().substr(0, 2000);
  // Ended at the server while its reports still wait: what is published now
  // reaches no one.
  ASSERT_TRUE(testsupport::waitUntil([&] { return h.nats().subscriptionCount() == 0; }, 10s));
  // The version late marks what is published after the subscription has ended, so a single such
  // report reaching the table can be found by name.
  for (int i = 0; i < 20; ++i) h.publisher().publish("agents", "agent-hello", checkInPayload("agent-1", "late"));
  h.publisher().flush();
  EXPECT_TRUE(h.service().running());

  lock.release();
  EXPECT_EQ(exitStatus(h, 30s), 0);
  // Together these checks show that each held report was applied exactly once: 300 in total, no
  // version twice, and none from after the signal.
  EXPECT_EQ(appliedUpdates(h), kBacklog);
  EXPECT_EQ(duplicatedVersions(h), 0);
  EXPECT_EQ(h.pg().sql("SELECT count(*) FROM applied_versions WHERE version = 'late'"), "0");
  const std::string log = h.serviceLog();
  // The whole run has two info lines, one of them the closing line checked next. On failure only
  // the last 2000 characters are shown, since the backlog fills the log.
  EXPECT_EQ(occurrences(log, "level=info"), 2u) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.find("level=info msg=\"Stopped: 300 reports applied, 0 failed\""), std::string::npos);
  EXPECT_EQ(log.find("level=error"), std::string::npos);
  // The pool's connections ended properly: nothing left for the server to notice.
  EXPECT_EQ(testsupport::readFile(h.pg().logFile()).find("unexpected EOF on client connection"), std::string::npos);
}

TEST(OrderlyStop, WhileItWaitsTheEndpointSaysStoppingAndTheThreadsStillAnswer) {
  // Chosen before the service starts, because both its configuration and the requests below need
  // the number.
  const int port = testsupport::freePort();
  ServiceHarness h(stopOptions("\"metrics\": \"127.0.0.1:" + std::to_string(port) + "\""));
  h.startService();
  EXPECT_EQ(testsupport::httpGet(port, "/readyz").body, "ok\n");
  TableLock lock(h.pg());
  publishHeldBacklog(h, 20);
  if (HasFatalFailure()) return;

  h.service().signal(SIGTERM);
  ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 20 reports in flight"));
  // The lock still holds the stop open here, so these requests meet a service that is stopping: no
  // longer ready (503), yet still healthy (200).
  const auto ready = testsupport::httpGet(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body.substr(0, ready.body.find('\n')), "stopping") << ready.body;
  const auto health = testsupport::httpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  // The newlines on both sides make the match a whole line, so a value of 200 would not pass for
  // 20.
  EXPECT_NE(testsupport::httpGet(port, "/metrics").body.find("\nnats_api_reports_in_flight 20\n"), std::string::npos);

  lock.release();
  EXPECT_EQ(exitStatus(h, 30s), 0);
}

// The cut line's two counts: reports not applied, and reports whose outcome is
// unknown; -1 when there is no such line.
std::pair<long, long> cutCounts(const std::string& log) {
  std::smatch m;
  static const std::regex line(
      "level=error msg=\"Stop cut short [^\"]*: ([0-9]+) reports? received and not applied, ([0-9]+) whose "
      "outcome is unknown\"\n");
  if (!std::regex_search(log, m, line)) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

// SIGSTOP to the postmaster, by pid: the sessions it has go on, and nothing new
// (a connection, a cancel request) is answered until resume() or the end of scope.
class PausedPostmaster {
 public:
  explicit PausedPostmaster(testsupport::PgServer& pg) : pid_(pg.pid()) { ::kill(pid_, SIGSTOP); }
  ~PausedPostmaster() { resume(); }
  PausedPostmaster(const PausedPostmaster&) = delete;
  PausedPostmaster& operator=(const PausedPostmaster&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

int serviceSessions(ServiceHarness& h) {
  return std::stoi(h.pg().sql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + h.pg().user() + "'"));
}

TEST(OrderlyStop, ACutShortStopCancelsWhatItSentAndCountsWhatIsNotAppliedAndWhatIsUnknown) {
  const std::string cancelled = "level=error msg=\"ERROR:  canceling statement due to user request\"";
  struct Case {
    const char* name;
    std::string config;
    int secondSignal;  // 0: none
    bool databaseAnswersCancels;
    std::string line;  // the cut line up to its counts
  };
  const Case cases[] = {
      {"stop_timeout passes", R"("stop_timeout": 1)", 0, true,
       "level=error msg=\"Stop cut short after stop_timeout of 1 s: "},
      {"second signal", "", SIGINT, true, "level=error msg=\"Stop cut short by SIGINT: "},
      {"second signal, the database takes no cancel request", "", SIGINT, false,
       "level=error msg=\"Stop cut short by SIGINT: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h(stopOptions(c.config));
    recordAppliedUpdates(h);
    h.startService();
    TableLock lock(h.pg());  // released only once the service has exited
    publishHeldBacklog(h, kBacklog);
    if (HasFatalFailure()) return;

    const auto signalled = Clock::now();
    h.service().signal(SIGTERM);
    ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 300 reports in flight"));
    std::optional<PausedPostmaster> paused;
    if (!c.databaseAnswersCancels) paused.emplace(h.pg());
    auto cut = Clock::now();
    if (c.secondSignal != 0) {
      EXPECT_TRUE(h.service().running());
      cut = Clock::now();
      h.service().signal(c.secondSignal);
    }
    EXPECT_EQ(exitStatus(h, 10s), 1);
    const auto ended = Clock::now();
    paused.reset();
    if (c.secondSignal != 0) {
      EXPECT_LT(ended - cut, 1s);  // the cancels' outcomes are waited for 500 ms at most
    } else {
      EXPECT_GE(ended - signalled, 1s);
    }
    const std::string log = h.serviceLog();
    const std::string tail = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(occurrences(log, c.line), 1u) << tail;
    // Besides the cut line, only the statements the stop cancelled.
    EXPECT_EQ(occurrences(log, "level=error"), 1u + occurrences(log, cancelled)) << tail;
    EXPECT_EQ(log.find("Stopped:"), std::string::npos);
    const auto [notApplied, unknown] = cutCounts(log);

    // Whatever the server still holds of the service's runs now; once its
    // sessions are gone nothing more of it can be committed.
    lock.release();
    EXPECT_TRUE(testsupport::waitUntil([&] { return serviceSessions(h) == 0; }, 20s));
    const long committedAfterExit = appliedUpdates(h);
    if (c.databaseAnswersCancels) {
      EXPECT_EQ(notApplied, kBacklog) << tail;
      EXPECT_EQ(unknown, 0) << tail;
      EXPECT_EQ(committedAfterExit, 0);
    } else {
      // Sent and never answered: what the line calls unknown.
      EXPECT_GT(unknown, 0) << tail;
      EXPECT_EQ(notApplied + unknown, kBacklog) << tail;
      EXPECT_LE(committedAfterExit, unknown);
    }
  }
}

TEST(OrderlyStop, WithNothingInFlightEndsAtOnceAlsoDuringStartUp) {
  // Far below the stop timeout of 30 s that a stop waiting for nothing would take.
  constexpr auto kAtOnce = 5s;
  ServiceHarness h(stopOptions());
  const std::string stopped = "Stopping on SIGTERM: 0 reports in flight";
  const std::string ended = "Stopped: 0 reports applied, 0 failed";
  // Runs a separate service process, waits until startedUp says that start-up has reached the
  // wanted point, then sends SIGTERM and checks the exit status, the time taken and both log
  // lines.
  auto runUntilSignal = [&](const std::string& config, const std::vector<std::string>& env,
                            const std::function<bool()>& startedUp) {
    testsupport::TempDir dir;
    testsupport::SpawnOptions spawn;
    spawn.argv = {serviceBinary(), "-config", h.writeConfig("stop.conf", config)};
    spawn.extraEnv = env;
    spawn.stderrPath = dir.file("log");
    testsupport::Process p = testsupport::Process::spawn(spawn);
    EXPECT_TRUE(startedUp()) << testsupport::readFile(dir.file("log"));
    EXPECT_TRUE(p.running());
    const auto signalled = Clock::now();
    p.signal(SIGTERM);
    const auto status = p.wait(10s);
    const auto took = Clock::now() - signalled;
    // Must come before status is read. It leaves only the lambda, so the remaining scenarios still
    // run.
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::exitCode(*status), 0);
    EXPECT_LT(took, kAtOnce);
    const std::string log = testsupport::readFile(dir.file("log"));
    EXPECT_NE(log.find(stopped), std::string::npos) << log;
    EXPECT_NE(log.find(ended), std::string::npos) << log;
  };

  {
    SCOPED_TRACE("running, nothing received");
    h.startService();
    const auto signalled = Clock::now();
    h.service().signal(SIGTERM);
    EXPECT_EQ(exitStatus(h, 10s), 0);
    EXPECT_LT(Clock::now() - signalled, kAtOnce);
    EXPECT_NE(h.serviceLog().find(ended), std::string::npos) << h.serviceLog();
  }
  {
    SCOPED_TRACE("start-up: the database accepts and never answers");
    int port = 0;
    // Nothing ever accepts on this socket. The system completes the TCP connection from the listen
    // queue, so the client connects and then waits for a reply that does not come.
    const int listener = testsupport::listenOnLoopback(port);
    std::string config = h.defaultConfigJson();
    const std::string pgPort = "\"port\": " + std::to_string(h.pg().port());
    // Only the database port is swapped, so the rest of the configuration still points at the
    // harness's servers.
    config.replace(config.find(pgPort), pgPort.size(), "\"port\": " + std::to_string(port));
    runUntilSignal(config, {}, [&] {
      pollfd p{listener, POLLIN, 0};
      return ::poll(&p, 1, 10000) == 1;  // the pool's first connection attempt has begun
    });
    ::close(listener);
  }
  {
    SCOPED_TRACE("start-up: the NATS server is down during the start-up flush");
    // The harness's own service has ended in the first block, so only the process spawned below
    // meets the stopped server.
    h.nats().stop();
    NotifyListener notify;
    runUntilSignal(h.defaultConfigJson(), {notify.env()}, [&] {
      return notify.waitFor("STATUS=Reconnecting to NATS at 127.0.0.1:" + std::to_string(h.nats().port()), 10s)
          .has_value();
    });
    h.nats().start();
  }
}

TEST(OrderlyStop, ANatsServerThatStopsAnsweringHoldsTheStopTwoSecondsOnceNothingIsLeft) {
  struct Case {
    const char* name;
    int held;          // check-ins behind a table lock at the signal, released after it
    int secondSignal;  // 0: none
  };
  const Case cases[] = {
      {"nothing in flight", 0, 0},
      {"reports in flight: applied, then the same wait", 20, 0},
      {"a second signal with nothing left", 0, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Far beyond what the stop may wait once nothing is left.
    ServiceHarness h(stopOptions(R"("stop_timeout": 10)"));
    h.startService();
    std::optional<TableLock> lock;
    if (c.held > 0) {
      lock.emplace(h.pg());
      publishHeldBacklog(h, c.held);
      if (HasFatalFailure()) return;
    }
    h.nats().pause();  // the UNSUB and its PING go unanswered
    const auto signalled = Clock::now();
    h.service().signal(SIGTERM);
    const std::string held = std::to_string(c.held);
    ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: " + held + " reports in flight")) << h.serviceLog();
    if (lock) lock->release();
    if (c.secondSignal != 0) {
      ASSERT_TRUE(h.service().running());
      const auto cut = Clock::now();
      h.service().signal(c.secondSignal);
      EXPECT_EQ(exitStatus(h, 10s), 0);
      EXPECT_LT(Clock::now() - cut, 1s);
    } else {
      EXPECT_EQ(exitStatus(h, 20s), 0);
      EXPECT_LT(Clock::now() - signalled, 5s);
    }
    h.nats().resume();
    const std::string log = h.serviceLog();
    const std::string tail = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(occurrences(log, "level=info"), 2u) << tail;
    EXPECT_EQ(occurrences(log, "level=info msg=\"Stopped: " + held + " reports applied, 0 failed\""), 1u) << tail;
    EXPECT_EQ(log.find("level=error"), std::string::npos) << tail;
  }
}

TEST(OrderlyStop, ReportsReceivedAreSettledWithTheLinkOrTheDatabaseDown) {
  {
    SCOPED_TRACE("NATS server down: what was received is still applied");
    ServiceHarness h(stopOptions());
    recordAppliedUpdates(h);
    h.startService();
    TableLock lock(h.pg());
    publishHeldBacklog(h, kBacklog);
    if (HasFatalFailure()) return;
    // The reports are already in the service, so applying them needs only the database.
    h.nats().stop();
    h.service().signal(SIGTERM);
    ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 300 reports in flight"));
    lock.release();
    EXPECT_EQ(exitStatus(h, 30s), 0);
    EXPECT_EQ(appliedUpdates(h), kBacklog);
    EXPECT_NE(h.serviceLog().find("Stopped: 300 reports applied, 0 failed"), std::string::npos);
  }
  {
    SCOPED_TRACE("database down: the statements fail, each is logged, the stop ends");
    ServiceHarness h(stopOptions());
    h.startService();
    // Held by pointer so that it can be destroyed by hand after the database has stopped and
    // before the wait for the exit.
    auto lock = std::make_unique<TableLock>(h.pg());
    publishHeldBacklog(h, kBacklog);
    if (HasFatalFailure()) return;
    h.service().signal(SIGTERM);
    ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 300 reports in flight"));
    h.pg().stop();
    lock.reset();
    EXPECT_EQ(exitStatus(h, 60s), 0);
    // The shutdown ends the lock's session first, so a statement may still
    // slip through; every other one fails with its own line.
    const std::string log = h.serviceLog();
    std::smatch ended;
    // The s is optional because a count of one reads "1 report applied". In that case 299 must
    // have failed, so that both add up to 300.
    ASSERT_TRUE(std::regex_search(log, ended, std::regex("Stopped: ([0-9]+) reports? applied, ([0-9]+) failed")))
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    const long applied = std::stol(ended[1]);
    const long failed = std::stol(ended[2]);
    EXPECT_EQ(applied + failed, kBacklog);
    EXPECT_GT(failed, kBacklog / 2);
    EXPECT_EQ(occurrences(log, "level=error"), static_cast<std::size_t>(failed));
  }
}

TEST(OrderlyStop, DuringAnOutageHeldReportsWaitForTheDatabaseUntilTheDeadline) {
  struct Case {
    const char* name;
    std::string config;
    bool back;  // the database starts again during the stop
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"back before the deadline", R"("db_wait": 60, "stop_timeout": 20)", true, 0,
       "level=info msg=\"Stopped: 50 reports applied, 0 failed\""},
      {"never back", R"("db_wait": 60, "stop_timeout": 2)", false, 1,
       "level=error msg=\"Stop cut short after stop_timeout of 2 s: 50 reports received and not applied, 0 whose outcome is unknown\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h(stopOptions(c.config));
    recordAppliedUpdates(h);
    h.startService();
    h.pg().stop();
    publishHeldBacklog(h, 50);
    if (HasFatalFailure()) return;
    h.service().signal(SIGTERM);
    ASSERT_TRUE(h.waitForLog("Stopping on SIGTERM: 50 reports in flight")) << h.serviceLog().substr(0, 2000);
    if (c.back) h.pg().start();
    EXPECT_EQ(exitStatus(h, 30s), c.status);
    const std::string log = h.serviceLog();
    EXPECT_EQ(occurrences(log, c.line), 1u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // Held, not failed: the outage's line is the one error of a stop that ends well.
    EXPECT_EQ(occurrences(log, "level=error"), c.back ? 1u : 2u);
    if (c.back) {
      EXPECT_EQ(appliedUpdates(h), 50);
    } else {
      if (!h.pg().running()) h.pg().start();
      EXPECT_EQ(appliedUpdates(h), 0);
    }
  }
}

TEST(OrderlyStop, BadQueueNameFailsStartUp) {
  ServiceHarness h;
  std::string config = h.defaultConfigJson();
  // Inserted before the last character, the closing brace, so the configuration must end with it
  // and have no newline after it.
  config.insert(config.size() - 1, R"(, "queue": "in take")");
  RunResult r = runService({"-config", h.writeConfig("queue.conf", config)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(occurrences(r.err, "level=fatal"), 1u) << r.err;
  // The logger escapes quotes inside its quoted message, so the raw string contains the
  // backslashes as they appear in the output.
  EXPECT_NE(r.err.find(R"(queue: the queue group name \"in take\" holds white space or a control character)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace e2e
