// Several instances in one queue group share the reports, and a rolling restart
// under a steady publisher loses none and applies none twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_support.h"
#include "service_harness.h"
#include "support/net.h"
#include "support/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run of nats-api, ready once it told READY=1.
class Instance {
 public:
  explicit Instance(const std::string& config) {
    testsupport::SpawnOptions spawn;
    spawn.argv = {serviceBinary(), "-config", config, "-log", "debug"};
    spawn.extraEnv = {notify_.env()};
    spawn.stderrPath = dir_.file("log");
    process_ = testsupport::Process::spawn(spawn);
  }
  bool waitReady() { return notify_.waitFor("READY=1", 20s).has_value(); }
  testsupport::Process& process() { return process_; }
  std::string log() const { return testsupport::readFile(dir_.file("log")); }

 private:
  // Destroyed in reverse order: the process object goes first, then the notify socket, and last
  // the directory that holds its log.
  testsupport::TempDir dir_;
  NotifyListener notify_;
  testsupport::Process process_;
};

TEST(QueueGroup, RollingRestartUnderSteadyPublishingAppliesEveryReportExactlyOnce) {
  ServiceOptions options;
  options.extraConfig = R"("queue": "intake")";
  ServiceHarness h(options);
  // Installed before the first report, so that the trigger sees every update the reports cause.
  recordAppliedUpdates(h);
  const std::string config = h.writeConfig("group.conf", h.defaultConfigJson());

  std::vector<std::unique_ptr<Instance>> runs;  // every run, for its log
  // Runs are held by pointer, so the returned address stays valid when the vector grows.
  auto startInstance = [&] {
    runs.push_back(std::make_unique<Instance>(config));
    EXPECT_TRUE(runs.back()->waitReady()) << runs.back()->log();
    return runs.back().get();
  };
  Instance* members[2] = {startInstance(), startInstance()};

  std::atomic<bool> publishing{true};
  std::atomic<long> published{0};
  std::thread publisher([&] {
    Publisher p(h.nats().url());
    const auto start = Clock::now();
    for (long i = 0; publishing; ++i) {
      // Counted from a fixed start, so a slow publish does not lower the rate. The versions r0,
      // r1, r2 and so on are unique, which makes a report applied twice show.
      std::this_thread::sleep_until(start + i * 5ms);  // 200 reports/s
      p.publish("agents", "agent-hello", checkInPayload("agent-1", "r" + std::to_string(i)));
      published = i + 1;
    }
    // Pushes out what the client still buffers, so that every report counted in published is on
    // its way before the total is read.
    p.flush();
  });
  auto appliedAtLeast = [&](long n) { return testsupport::waitUntil([&] { return appliedUpdates(h) >= n; }, 20s); };

  EXPECT_TRUE(appliedAtLeast(100));
  for (Instance*& member : members) {
    member->process().signal(SIGTERM);
    const auto status = member->process().wait(20s);
    ASSERT_TRUE(status) << member->log();
    EXPECT_EQ(testsupport::exitCode(*status), 0) << member->log();
    member = startInstance();
    // With 300 published by now this waits for 400 applied, about half a second of fresh reports,
    // before the next member stops.
    EXPECT_TRUE(appliedAtLeast(published.load() + 100));
  }
  publishing = false;
  publisher.join();

  const long total = published.load();
  EXPECT_TRUE(testsupport::waitUntil([&] { return appliedUpdates(h) >= total; }, 20s));
  // The wait also ends on too many, so the equality catches extra updates; a loss hidden by a
  // duplicate shows in the next check.
  EXPECT_EQ(appliedUpdates(h), total);
  EXPECT_EQ(duplicatedVersions(h), 0);
  for (Instance* member : members) {
    member->process().signal(SIGTERM);
    EXPECT_TRUE(member->process().wait(20s));
  }
  // All four runs: the two started first and their two replacements.
  for (const auto& run : runs) {
    const std::string log = run->log();
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 2000);
    // The group shares the reports: every member received some of them.
    EXPECT_GT(occurrences(log, "msg=\"Hello "), 0u);
  }
}

}  // namespace
}  // namespace e2e
