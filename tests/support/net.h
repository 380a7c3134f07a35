#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call,
// claimed for the rest of this process so that no other test process on the
// machine is given it (also while a server on it is stopped for a restart).
int freePort();

// True once something accepts a TCP connection on 127.0.0.1:port, false after timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsupport
