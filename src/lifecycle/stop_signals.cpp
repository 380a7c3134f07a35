/*
 * Turns stop signals into ordinary callback calls on a dedicated thread. start() blocks the
 * signals, opens a signalfd to receive them and an eventfd to request the end, then builds the
 * object, whose thread polls both descriptors in run(). The destructor writes to the eventfd,
 * joins the thread and only then closes both.
 */
#include "lifecycle/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/thread_name.h"

namespace lifecycle {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

util::Error systemError(const char* what, int err) {
  return util::Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

util::Result<std::unique_ptr<StopSignals>> StopSignals::start(Handler handler) {
  const sigset_t set = stopSet();
  // Blocking comes first: an unblocked signal would take its default action instead of waiting for
  // the signalfd, and the new thread inherits this mask.
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return systemError("pthread_sigmask", err);
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return systemError("signalfd", errno);
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(signalFd);
    return systemError("eventfd", err);
  }
  return std::unique_ptr<StopSignals>(new StopSignals(signalFd, stopFd, std::move(handler)));
}

// thread_ is declared last, so the descriptors and the handler are initialised before run() uses
// them.
StopSignals::StopSignals(int signalFd, int stopFd, Handler handler)
    : signalFd_(signalFd), stopFd_(stopFd), handler_(std::move(handler)), thread_([this] { run(); }) {}

StopSignals::~StopSignals() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  ::close(signalFd_);
}

const char* StopSignals::name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

void StopSignals::run() {
  util::nameThisThread("signals");
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop request wins over a signal that is ready in the same poll.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace lifecycle
