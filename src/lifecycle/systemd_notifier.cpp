/*
 * Composes newline-separated assignments for sd_notify. The constructor decides once whether a
 * manager is listening; the public calls pass a fixed state, a status or both to send(), which
 * drops everything when none is.
 */
#include "lifecycle/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace lifecycle {

SystemdNotifier::SystemdNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  // Zero or a negative error code leaves the timeout at zero.
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void SystemdNotifier::send(std::string_view first, std::string_view status) const {
  if (!enabled_) return;
  std::string message(first);
  if (!status.empty()) {
    if (!message.empty()) message += '\n';
    message += "STATUS=";
    // A line break would start a new assignment in the message, so "a\nb" goes out as "STATUS=a
    // b".
    for (char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (message.empty()) return;
  // A manager that has gone away is not the service's failure: nothing to do.
  (void)sd_notify(0, message.c_str());
}

void SystemdNotifier::ready(std::string_view status) const { send("READY=1", status); }
void SystemdNotifier::status(std::string_view text) const { send("", text); }
void SystemdNotifier::stopping(std::string_view status) const { send("STOPPING=1", status); }
void SystemdNotifier::watchdog() const { send("WATCHDOG=1", ""); }

}  // namespace lifecycle
