#pragma once
// What a thread of this process is doing, read from /proc: for tests that must
// know a call really blocks before they go on. Safe for concurrent use.

#include <sys/types.h>

#include <chrono>

namespace testsupport {

// This thread's id, as /proc/self/task names it.
pid_t currentTid();

// True once thread `tid` sits in system call `nr` (SYS_ppoll, SYS_futex, ...),
// false after `timeout`.
bool blockedIn(pid_t tid, long nr, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
