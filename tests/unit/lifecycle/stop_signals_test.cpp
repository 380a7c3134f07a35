// The stop signals reach the callback on its own thread, and never their default
// action. Each test runs in a process of its own (CTest), so the blocked mask
// stays with it.

#include "lifecycle/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(StopSignals, EachSignalReachesTheHandlerOnItsThreadAndStaysBlockedAfterwards) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  auto signals = lifecycle::StopSignals::start([&](int signo) {
    std::lock_guard lock(mutex);
    seen.push_back(signo);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  });
  ASSERT_TRUE(signals) << signals.error().message();

  // One at a time: pending standard signals come out by number, not by sending order.
  const int sent[] = {SIGTERM, SIGHUP, SIGINT, SIGTERM};
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    ASSERT_EQ(::kill(::getpid(), sent[i]), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == i + 1; }));
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP, SIGINT, SIGTERM}));
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_STREQ(lifecycle::StopSignals::name(SIGHUP), "SIGHUP");
  EXPECT_STREQ(lifecycle::StopSignals::name(SIGUSR1), "signal");

  signals->reset();
  // No default action after the watcher is gone either: the signal waits, pending.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 1);
}

}  // namespace
