#pragma once
// Runs asynchronous notifications (report lines, the closed handler) one after
// another on a thread of its own, so that no lock of the connection is held
// while they run and a slow sink cannot stall the reader. Safe for concurrent
// use.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nats {

class Reporter {
 public:
  Reporter();
  ~Reporter();  // runs what is queued, then joins
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void post(std::function<void()> task);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::jthread thread_;
};

}  // namespace nats
