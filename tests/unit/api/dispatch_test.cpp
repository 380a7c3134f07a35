/*
 * Checks the lookup from a message's kind label to its handler, then how TaskExecutor schedules
 * work: in parallel, in order within a lane, and to the end on destruction. The executor tests
 * share counters with their tasks by reference, so each test has to drain or destroy the executor
 * before it reads the final figures.
 */
#include "api/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/handlers.h"
#include "api/task_executor.h"

namespace api {
namespace {

// Handlers are compared by address. The near misses differ in case, in surrounding spaces or by
// one character, so only an exact match of the whole label may select a handler.
TEST(Dispatch, EachKindLabelSelectsItsHandlerAndNothingElseSelectsAny) {
  EXPECT_EQ(handlerFor("agent-hello"), &handleHello);
  EXPECT_EQ(handlerFor("agent-publicip"), &handlePublicIP);
  EXPECT_EQ(handlerFor("agent-agentinfo"), &handleAgentInfo);
  EXPECT_EQ(handlerFor("agent-disks"), &handleDisks);
  EXPECT_EQ(handlerFor("agent-winsvc"), &handleWinSvc);
  EXPECT_EQ(handlerFor("agent-wmi"), &handleWMI);
  for (const char* other : {"", "Agent-hello", "AGENT-WMI", "agent-hello ", " agent-hello", "agent-hellox",
                            "agent-", "agent-wm", "_INBOX.abc"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(handlerFor(other), nullptr);
  }
}

TEST(TaskExecutor, RunsAtLeastTwentyTasksAtOnceAndSubmitNeverWaits) {
  TaskExecutor executor(32);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  constexpr int kTasks = 25;
  for (int i = 0; i < kTasks; ++i) {
    executor.submit([&] {
      std::unique_lock lock(m);
      ++running;
      // The test thread and the parked tasks wait on the same condition variable, so notify_one
      // could wake a parked task and leave the test thread asleep.
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    // Each task stays parked until release is set, so running reaches 25 only if all 25 are in
    // progress together. The check is not fatal: after a time-out the test must still go on to
    // release the parked tasks.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kTasks; }));
  }
  // With every worker blocked, more work still queues without blocking.
  std::atomic<int> later{0};
  for (int i = 0; i < 1000; ++i) executor.submit([&] { ++later; });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Needed before later is read, and before m and cv go away: they are declared after the executor
  // and so destroyed ahead of it.
  executor.waitIdle();
  EXPECT_EQ(later.load(), 1000);
}

TEST(TaskExecutor, TasksOfALaneRunOneAtATimeInOrderBesideTheRest) {
  TaskExecutor executor(8);
  std::mutex m;
  std::vector<int> order;
  int inLane = 0, most = 0;
  std::atomic<int> unlaned{0};
  for (int i = 0; i < 200; ++i) {
    executor.submit(3, [&, i] {
      {
        std::lock_guard lock(m);
        most = std::max(most, ++inLane);
        order.push_back(i);
      }
      // Sleeps without holding m, so that a second task of the lane, if one were let in, could
      // raise inLane to 2 and show up in most.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard lock(m);
      --inLane;
    });
    if (i % 4 == 0) executor.submit([&] { ++unlaned; });
  }
  // 200 tasks of at least 50 µs each, run one after another, take at least 10 ms, so the lane
  // should still be busy right after the last submit.
  EXPECT_FALSE(executor.laneIdle(3));
  EXPECT_TRUE(executor.laneIdle(2));
  executor.waitIdle();
  EXPECT_TRUE(executor.laneIdle(3));
  EXPECT_EQ(most, 1);
  // One unlaned task for every fourth i, from 0 to 196, makes 50.
  EXPECT_EQ(unlaned.load(), 50);
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(TaskExecutor, DestructionRunsTheTasksStillQueued) {
  // Declared outside the block so that it outlives the executor, whose destructor at the end of
  // the block is what has to finish the queue.
  std::atomic<int> done{0};
  {
    TaskExecutor executor(2);
    for (int i = 0; i < 100; ++i) executor.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace api
