#include "nats/transport/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/socket_address.h"

namespace nats::transport::detail {

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() {
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read back: the counter stays non-zero, so the descriptor stays readable.
  uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

WaitResult waitFd(int fd, short events, const Waker& waker, std::optional<Clock::time_point> deadline,
                  int extraFd) {
  for (;;) {
    if (waker.woken()) return WaitResult::kWoken;
    pollfd fds[3] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}, {extraFd, POLLIN, 0}};
    nfds_t count = extraFd >= 0 ? 3 : 2;
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitResult::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    int n = ::ppoll(fds, count, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only EFAULT/EINVAL/ENOMEM remain; let the caller's next I/O call report.
      return WaitResult::kReady;
    }
    if (fds[1].revents != 0) return WaitResult::kWoken;
    if (fds[0].revents != 0 || (count == 3 && fds[2].revents != 0)) return WaitResult::kReady;
    // n == 0: timed out; the loop re-checks the deadline against the clock.
  }
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string socketAddress(int fd, bool peer) {
  const auto address = util::socketAddress(fd, peer);
  if (!address) return "?";
  const std::string host = address->v6 ? "[" + address->ip + "]" : address->ip;
  return host + ":" + std::to_string(address->port);
}

}  // namespace nats::transport::detail
