#pragma once
// A fixed set of worker threads fed by an unbounded FIFO queue. Handler tasks
// run here so that the NATS delivery thread never waits for decoding or for the
// database. Tasks may be given a lane: those of one lane run one at a time, in
// the order submitted (the reports of one kind reach the pool in the order they
// were received), while other lanes and unlaned tasks run beside them. Safe for
// concurrent use.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace api {

class TaskExecutor {
 public:
  using Task = std::function<void()>;

  // The service runs at least as many workers as the database pool has
  // connections, so that the pool never waits for a worker to feed a free one.
  explicit TaskExecutor(std::size_t workers);
  // Runs every task already queued, then joins the workers.
  ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Never blocks on running tasks; the queue has no bound.
  void submit(Task task);

  static constexpr std::size_t kLanes = 8;
  // As submit(), in lane `lane` (< kLanes).
  void submit(std::size_t lane, Task task);
  // True when no task of the lane is queued or running: one submitted by the
  // caller's own hand now (not here) comes after every one submitted before.
  // Safe to read without waiting; exact for the only thread that submits to the lane.
  bool laneIdle(std::size_t lane) const { return lanes_[lane].count.load(std::memory_order_acquire) == 0; }

  // After this many tasks, free heap is handed back to the system the next time
  // the queue drains: cheap at that rate, and a burst's memory does not stay.
  static constexpr std::size_t kTrimEvery = 10'000;

  // Blocks until the queue is empty and no task runs. For tests and benchmarks.
  void waitIdle();

 private:
  void work();
  void runLane(std::size_t lane);

  struct Lane {
    std::deque<Task> tasks;       // under mutex_
    bool scheduled = false;       // its turn is in queue_, or its task runs
    std::atomic<std::size_t> count{0};  // queued or running
  };

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  std::size_t submittedSinceTrim_ = 0;
  std::array<Lane, kLanes> lanes_;
  std::vector<std::jthread> workers_;
};

}  // namespace api
