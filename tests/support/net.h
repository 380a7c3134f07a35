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

// True once something accepts a TCP connection on 127.0.0.1:port, false after timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsupport
