#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds (or connects) a fresh socket to 127.0.0.1:port and closes it again.
template <typename Op>
bool tryLoopback(int port, Op op) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = op(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr)) == 0;
  ::close(fd);
  return ok;
}

bool canBind(int port) { return tryLoopback(port, ::bind); }
bool accepts(int port) { return tryLoopback(port, ::connect); }

}  // namespace

int freePort() {
  // Each process walks its own slice of 20000..59999, chosen by pid, so parallel
  // test binaries do not hand out the same port between probe and bind.
  static std::atomic<int> next{static_cast<int>(getpid() % 400) * 100};
  for (int i = 0; i < 40000; ++i) {
    int port = 20000 + (next.fetch_add(1) % 40000);
    if (canBind(port) && !accepts(port)) return port;
  }
  throw std::runtime_error("no free port");
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  return waitUntil([port] { return accepts(port); }, timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
