// What reaches the notification socket, and the watchdog timeout read from the
// environment. Each test runs in a process of its own (CTest), so the
// environment it sets stays with it.

#include "lifecycle/systemd_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A bound datagram socket standing in for the service manager's.
class ManagerSocket {
 public:
  // The socket is bound before a notifier exists, so datagrams queue in the kernel and a test can
  // send first and read afterwards.
  ManagerSocket() : path_(dir_.file("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~ManagerSocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // One recv takes one datagram, so two states sent separately can't be read as one. A timeout or
  // an error gives nullopt, which stays distinct from an empty datagram.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
  }

 private:
  // Must stay ahead of path_, whose initialiser calls dir_.file(); members are initialised in
  // declaration order.
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(SystemdNotifier, SendsEachStateAsOneDatagram) {
  ManagerSocket manager;
  // The environment is prepared before the notifier is built, and an inherited watchdog setting is
  // cleared so that the expected timeout is zero.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1), 0);
  ::unsetenv("WATCHDOG_USEC");
  const lifecycle::SystemdNotifier notifier;
  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdogTimeout(), 0us);

  notifier.ready("Receiving reports");
  EXPECT_EQ(manager.next(5s), "READY=1\nSTATUS=Receiving reports");
  // A line feed separates assignments in the notification protocol, so one inside the status text
  // has to become a space or "lines" would count as an assignment of its own.
  notifier.status("two\nlines");
  EXPECT_EQ(manager.next(5s), "STATUS=two lines");
  notifier.stopping("Stopping: 3 reports left");
  EXPECT_EQ(manager.next(5s), "STOPPING=1\nSTATUS=Stopping: 3 reports left");
  notifier.watchdog();
  EXPECT_EQ(manager.next(5s), "WATCHDOG=1");
  EXPECT_STREQ(::getenv("NOTIFY_SOCKET"), manager.path().c_str()) << "the environment is left as it is";
}

TEST(SystemdNotifier, WatchdogTimeoutOnlyForThisProcessAndWithASocket) {
  ManagerSocket manager;
  struct Case {
    const char* socket;  // nullptr: unset
    const char* usec;
    std::string pid;  // empty: unset
    std::chrono::microseconds expected;
  };
  const std::string self = std::to_string(::getpid());
  // A timeout counts when WATCHDOG_PID is unset or names this process; another pid, an unreadable
  // number or a missing socket gives zero. The value is in microseconds, so 300000 is 300ms.
  const Case cases[] = {
      {manager.path().c_str(), "300000", "", 300ms},
      {manager.path().c_str(), "300000", self, 300ms},
      {manager.path().c_str(), "300000", std::to_string(::getpid() + 1), 0us},
      {manager.path().c_str(), "nonsense", "", 0us},
      {nullptr, "300000", "", 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? "socket " : "no socket ") + c.usec + " pid " + c.pid);
    c.socket ? ::setenv("NOTIFY_SOCKET", c.socket, 1) : ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    c.pid.empty() ? ::unsetenv("WATCHDOG_PID") : ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    const lifecycle::SystemdNotifier notifier;
    EXPECT_EQ(notifier.watchdogTimeout(), c.expected);
    EXPECT_EQ(notifier.enabled(), c.socket != nullptr);
    // The ping does not depend on the timeout: the cases with a foreign pid or a nonsense value
    // expect zero above and still receive WATCHDOG=1. Reading it here also leaves the queue empty
    // for the next case.
    notifier.watchdog();
    if (c.socket == nullptr)
      EXPECT_EQ(manager.next(200ms), std::nullopt) << "nothing without NOTIFY_SOCKET";
    else
      EXPECT_EQ(manager.next(5s), "WATCHDOG=1");
  }
}

}  // namespace
