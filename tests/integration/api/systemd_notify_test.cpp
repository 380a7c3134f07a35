// What the service manager is told through NOTIFY_SOCKET: readiness only once the
// subscription has reached the server, the status line, watchdog pings at half
// of WATCHDOG_USEC also while the NATS server is down, and STOPPING=1 at the
// stop signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lifecycle_support.h"
#include "service_harness.h"
#include "support/net.h"
#include "support/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Datagrams read for `span`, kept in the listener's seen().
void collect(NotifyListener& notify, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    (void)notify.waitFor("(none)", std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
}

std::vector<Clock::time_point> pingTimes(const NotifyListener& notify, Clock::time_point from) {
  std::vector<Clock::time_point> out;
  for (const auto& d : notify.seen()) {
    if (d.at >= from && hasLine(d.text, "WATCHDOG=1")) out.push_back(d.at);
  }
  return out;
}

bool anyLine(const NotifyListener& notify, const std::string& line) {
  return std::any_of(notify.seen().begin(), notify.seen().end(), [&](const auto& d) { return hasLine(d.text, line); });
}

TEST(SystemdNotify, ReadyOnceSubscribedWatchdogAtHalfItsTimeoutStoppingAtTheSignal) {
  ServiceOptions options;
  options.logLevel = "info";
  options.nats.monitoring = true;
  ServiceHarness h(options);
  NotifyListener notify;
  h.nats().stop();

  testsupport::TempDir dir;
  testsupport::SpawnOptions spawn;
  spawn.argv = {serviceBinary(), "-config", h.writeConfig("notify.conf", h.defaultConfigJson())};
  spawn.extraEnv = {notify.env(), "WATCHDOG_USEC=300000"};
  spawn.stderrPath = dir.file("log");
  testsupport::Process service = testsupport::Process::spawn(spawn);

  // The server is down: not ready, but pinging (a server that is down is no
  // wedge of the service's own threads) and saying what it waits for.
  const std::string reconnecting = "STATUS=Reconnecting to NATS at 127.0.0.1:" + std::to_string(h.nats().port());
  ASSERT_TRUE(notify.waitFor(reconnecting, 10s)) << testsupport::readFile(dir.file("log"));
  const auto downFrom = Clock::now();
  collect(notify, 1500ms);
  EXPECT_FALSE(anyLine(notify, "READY=1"));
  EXPECT_GE(pingTimes(notify, downFrom).size(), 6u);

  h.nats().start();
  const auto ready = notify.waitFor("READY=1", 20s);
  ASSERT_TRUE(ready) << testsupport::readFile(dir.file("log"));
  EXPECT_TRUE(hasLine(ready->text, "STATUS=Receiving reports")) << ready->text;
  EXPECT_EQ(h.nats().subscriptionCount(), 1);

  // Pings every 150 ms, within what a loaded machine's timers allow.
  const auto upFrom = Clock::now();
  collect(notify, 1500ms);
  const auto pings = pingTimes(notify, upFrom);
  ASSERT_GE(pings.size(), 6u);
  std::vector<Clock::duration> gaps;
  for (std::size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  const auto median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 120ms);
  EXPECT_LE(median, 190ms);

  service.signal(SIGTERM);
  const auto stopping = notify.waitFor("STOPPING=1", 5s);
  ASSERT_TRUE(stopping);
  EXPECT_TRUE(hasLine(stopping->text, "STATUS=Stopping: 0 reports left")) << stopping->text;
  const auto status = service.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(testsupport::exitCode(*status), 0);
  EXPECT_EQ(testsupport::readFile(dir.file("log")).find("level=error"), std::string::npos);
}

TEST(SystemdNotify, NoWatchdogPingsWithoutWatchdogUsec) {
  ServiceHarness h;
  NotifyListener notify;
  h.addServiceEnv(notify.env());
  h.startService();
  ASSERT_TRUE(notify.waitFor("READY=1", 10s));
  collect(notify, 1000ms);
  EXPECT_FALSE(anyLine(notify, "WATCHDOG=1"));
}

}  // namespace
}  // namespace e2e
