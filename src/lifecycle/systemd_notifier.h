#pragma once
// Tells the service manager about the service's state through libsystemd's
// sd_notify: readiness, a status line, the start of a stop, and watchdog pings.
// The environment (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) is read once, at
// construction, and left as it is. Without NOTIFY_SOCKET every call does
// nothing. Safe for concurrent use.

#include <chrono>
#include <string_view>

namespace lifecycle {

class SystemdNotifier {
 public:
  SystemdNotifier();

  // NOTIFY_SOCKET is set: the other calls reach the service manager.
  bool enabled() const { return enabled_; }
  // The manager's watchdog timeout, or zero when it watches nothing (no
  // WATCHDOG_USEC, or a WATCHDOG_PID of another process).
  std::chrono::microseconds watchdogTimeout() const { return watchdog_; }

  // "READY=1" with the status line.
  void ready(std::string_view status) const;
  // "STATUS=<text>": one line; line feeds become blanks.
  void status(std::string_view text) const;
  // "STOPPING=1" with the status line.
  void stopping(std::string_view status) const;
  // "WATCHDOG=1".
  void watchdog() const;

 private:
  void send(std::string_view first, std::string_view status) const;

  bool enabled_ = false;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace lifecycle
