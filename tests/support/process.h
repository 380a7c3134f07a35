#pragma once
// Child processes for tests: real servers and the service binary itself.
// One thread at a time per object.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SpawnOptions {
  std::vector<std::string> argv;           // argv[0] is the program (searched in PATH)
  std::vector<std::string> extraEnv;       // "NAME=value" added to the environment
  std::string stdoutPath;                  // empty: inherit
  std::string stderrPath;                  // empty: inherit
  std::optional<std::string> runAsUser;    // drop to this user (needs root), e.g. "postgres"
  std::string workDir;                     // empty: current directory
};

// A running child. Stopped (SIGTERM, then SIGKILL after a grace period) by its pid
// when destroyed; never by name.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Throws std::runtime_error when the child cannot be started.
  static Process spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  bool running();
  // Sends the signal; no wait.
  void signal(int sig);
  // Waits up to `timeout` for the child to end; returns its wait status.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to `grace`, then SIGKILL and reap.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Exit code of a wait status, or -1 if the child did not exit normally.
int exitCode(int waitStatus);

// Runs a command to completion (bounded by `timeout`); returns its exit code, and its
// standard output and error merged into `output` when given. -1 on time-out.
int runCommand(const SpawnOptions& options, std::chrono::milliseconds timeout,
               std::string* output = nullptr);

}  // namespace testsupport
