#include "nats/reporter.h"

#include <pthread.h>

#include <csignal>

#include "util/thread_name.h"

namespace nats {

Reporter::Reporter() : thread_([this](std::stop_token stop) { run(stop); }) {}

Reporter::~Reporter() {
  thread_.request_stop();
  thread_.join();
}

void Reporter::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Reporter::run(std::stop_token stop) {
  util::nameThisThread("nats-report");
  // Report lines go to fd 2, which may be a pipe whose reader is gone: a
  // failed write must not raise SIGPIPE and end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
    if (tasks_.empty()) return;  // stop requested and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace nats
