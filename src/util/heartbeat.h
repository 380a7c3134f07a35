#pragma once
// The beats of one thread's loop, for a liveness check from other threads: the
// watched thread beats once per turn (and stop()s when it ends); a checker notes
// count(), nudges the thread if it may sleep, and waits for the count to move.
// Safe for concurrent use. beat() is one atomic increment unless a checker waits,
// and the checkers have a mutex of their own, so a check answers even when the
// watched thread's own locks are stuck.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class Heartbeat {
 public:
  void beat() {
    beats_.fetch_add(1);
    // Sequentially consistent with a checker's increment: either it sees the
    // new count, or this sees it waiting and wakes it under the mutex.
    if (waiters_.load() > 0) {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    }
  }
  // The watched thread is gone: every check passes from now on.
  void stop() {
    stopped_ = true;
    beat();
  }

  std::uint64_t count() const { return beats_.load(); }
  bool stopped() const { return stopped_.load(); }

  // True once the count has moved past `seen` or the thread has stopped; false
  // when `timeout` passes first.
  bool waitPast(std::uint64_t seen, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    waiters_.fetch_add(1);
    bool moved;
    {
      std::unique_lock lock(mutex_);
      moved = changed_.wait_until(lock, deadline, [&] { return beats_.load() != seen || stopped_.load(); });
    }
    waiters_.fetch_sub(1);
    return moved;
  }

 private:
  std::atomic<std::uint64_t> beats_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace util
