#pragma once
// Socket waiting shared by the stream types: poll on one descriptor together with
// a wake-up descriptor, so that close() from any thread ends every wait at once.

#include <atomic>
#include <optional>
#include <string>

#include "nats/transport/stream.h"

namespace nats::transport::detail {

// An eventfd that, once woken, stays readable for good: every present and
// future wait on it returns. Safe for concurrent use.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  // Idempotent.
  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> woken_{false};
};

enum class WaitResult { kReady, kTimeout, kWoken };

// Waits until fd has `events` (POLLIN/POLLOUT; errors and hang-up count as
// ready, so the next call reports them), the deadline passes, or the waker
// fires. `extraFd`, when >= 0, also counts as ready when readable.
WaitResult waitFd(int fd, short events, const Waker& waker, std::optional<Clock::time_point> deadline,
                  int extraFd = -1);

// strerror text of errno value `err`.
std::string errnoText(int err);

// "127.0.0.1:4222" or "[::1]:4222" for a connected socket's own or peer address.
std::string socketAddress(int fd, bool peer);

}  // namespace nats::transport::detail
