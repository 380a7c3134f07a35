#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <utility>
#include <random>
#include <stdexcept>
#include <string>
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

// Claims a port for the rest of this process among all test processes on the
// machine: an flock on a per-port file, released by the kernel when the process
// ends. A server stopped and restarted on its port keeps it this way, and two
// test binaries never hand out the same port between probe and bind.
bool claim(int port) {
  static const std::string dir = [] {
    std::string d = "/tmp/natsapi-test-ports";
    ::mkdir(d.c_str(), 0777);
    ::chmod(d.c_str(), 0777);
    return d;
  }();
  const std::string file = dir + "/" + std::to_string(port);
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it, until exit
}

// Ports outside the kernel's ephemeral range: any process's outgoing connection
// can take an ephemeral port as its source between our probe and a server's bind.
std::pair<int, int> portRange() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - 1 - 10000 >= 2000) return {10000, low - 1};
  if (65535 - (high + 1) >= 2000) return {high + 1, 65535};
  return {20000, 59999};  // no room outside it: take the chance
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static std::mt19937 random(static_cast<std::uint32_t>(getpid()) ^
                             static_cast<std::uint32_t>(std::random_device{}()));
  static const auto [first, last] = portRange();
  std::lock_guard lock(mutex);
  for (int i = 0; i < 40000; ++i) {
    const int port = first + static_cast<int>(random() % static_cast<unsigned>(last - first + 1));
    if (canBind(port) && !accepts(port) && claim(port)) return port;
  }
  throw std::runtime_error("no free port");
}

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // A backlog of 0 holds one connection that was never accepted.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
    throw std::runtime_error("cannot fill the accept queue");
  }
}

StalledListener::~StalledListener() {
  ::close(filler_);
  ::close(listener_);
}

bool connectPendingTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == want && state == "02") return true;
  }
  return false;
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
