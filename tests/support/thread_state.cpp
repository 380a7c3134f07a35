/*
 * Polls the kernel's record of a thread's current system call until it shows the wanted number or
 * the time is up.
 */
#include "support/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/net.h"

namespace testsupport {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool blockedIn(pid_t tid, long nr, std::chrono::milliseconds timeout) {
  return waitUntil(
      [tid, nr] {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long now = -1;
        // A running thread's file holds the word "running" instead of a number, so the read fails
        // and polling goes on.
        return (f >> now) && now == nr;
      },
      timeout);
}

}  // namespace testsupport
