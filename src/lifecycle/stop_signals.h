#pragma once
// SIGTERM, SIGINT and SIGHUP taken from their default actions and handed, one
// by one and in order, to a callback on a thread of this object's own: no code
// runs in signal context.
//
// The signals are blocked in the constructing thread, and so in every thread it
// starts afterwards; construct it before any other thread exists, or one of
// those may still take the default action. The signals stay blocked after
// destruction. Not copyable; the destructor joins the thread (not from the
// callback).

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "util/error.h"

namespace lifecycle {

class StopSignals {
 public:
  using Handler = std::function<void(int signo)>;

  // The system's error text when the signals cannot be blocked or watched.
  [[nodiscard]] static util::Result<std::unique_ptr<StopSignals>> start(Handler handler);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // "SIGTERM" for SIGTERM, and so on; "signal" for any other.
  static const char* name(int signo);

 private:
  StopSignals(int signalFd, int stopFd, Handler handler);
  void run();

  const int signalFd_;
  const int stopFd_;  // an eventfd: readable once the destructor wants the thread to end
  const Handler handler_;
  std::jthread thread_;
};

}  // namespace lifecycle
