#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call,
// claimed for the rest of this process so that no other test process on the
// machine is given it (also while a server on it is stopped for a restart).
int freePort();

// A listening TCP socket on 127.0.0.1 with a port the kernel picks; returns the
// descriptor (close-on-exec) and sets port. Throws std::runtime_error. For fake
// servers written in the tests themselves.
int listenOnLoopback(int& port);

// A listener on 127.0.0.1 whose accept queue is full and never served: the
// kernel drops further SYNs, so a TCP connect to its port neither completes
// nor fails until the connecting side gives up, and no packet leaves loopback.
// Throws std::runtime_error. Closes its sockets when destroyed.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection the queue holds
  int port_ = 0;
};

// True while a socket of this machine is sending SYNs to 127.0.0.1:port
// (SYN_SENT in /proc/net/tcp): a connect to it is in progress.
bool connectPendingTo(int port);

// True once something accepts a TCP connection on 127.0.0.1:port, false after timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsupport
