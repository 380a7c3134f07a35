#include "api/task_executor.h"

#include <malloc.h>

#include "util/thread_name.h"

namespace api {

TaskExecutor::TaskExecutor(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

TaskExecutor::~TaskExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  workers_.clear();  // joins
}

void TaskExecutor::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++submittedSinceTrim_;
  }
  ready_.notify_one();
}

void TaskExecutor::submit(std::size_t lane, Task task) {
  Lane& l = lanes_[lane];
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    l.tasks.push_back(std::move(task));
    l.count.fetch_add(1, std::memory_order_relaxed);
    ++submittedSinceTrim_;
    if (!l.scheduled) {
      l.scheduled = true;
      queue_.push_back([this, lane] { runLane(lane); });
      wake = true;
    }
  }
  if (wake) ready_.notify_one();
}

// One task of the lane; the lane's next turn goes to the back of the queue, so a
// long lane shares the workers with the rest.
void TaskExecutor::runLane(std::size_t lane) {
  Lane& l = lanes_[lane];
  Task task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(l.tasks.front());
    l.tasks.pop_front();
  }
  task();
  task = nullptr;
  std::lock_guard lock(mutex_);
  // After the task's work is done: a caller that then sees the lane idle comes after it.
  l.count.fetch_sub(1, std::memory_order_release);
  if (l.tasks.empty()) {
    l.scheduled = false;
  } else {
    queue_.push_back([this, lane] { runLane(lane); });
  }
}

void TaskExecutor::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskExecutor::work() {
  util::nameThisThread("handler");
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stop only once the queue is drained: queued reports are not dropped by a
    // destructor in tests.
    ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release the payload before taking the lock again
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) {
      idle_.notify_all();
      // The allocator keeps what a burst of queued reports used; a daemon that
      // runs for months should give it back once the backlog is gone.
      if (submittedSinceTrim_ >= kTrimEvery) {
        submittedSinceTrim_ = 0;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }
}

}  // namespace api
