#pragma once
// A fixed set of worker threads fed by an unbounded FIFO queue. Handler tasks
// run here so that the NATS delivery thread never waits for decoding or for the
// database. Safe for concurrent use.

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

  // After this many tasks, free heap is handed back to the system the next time
  // the queue drains: cheap at that rate, and a burst's memory does not stay.
  static constexpr std::size_t kTrimEvery = 10'000;

  // Blocks until the queue is empty and no task runs. For tests and benchmarks.
  void waitIdle();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  std::size_t submittedSinceTrim_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace api
