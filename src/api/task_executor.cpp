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
