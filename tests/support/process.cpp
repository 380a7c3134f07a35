/*
 * Starts child processes with fork and exec and follows them by pid through waitpid. pid_ is
 * positive while a Process owns a child, and status_ is filled once that child is reaped; from
 * then on no signal is sent, since the kernel may reuse the pid. running, wait and stop share
 * these two fields, so whichever sees the end first records it for the others. runCommand combines
 * them into a bounded run with captured output.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Runs in the forked child. _exit skips the exit handlers and buffered output copied from the
// parent, which would otherwise run or appear twice. The parent sees exit code 127.
[[noreturn]] void childFail(const char* what) {
  const char* msg = std::strerror(errno);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, ": ", 2);
  (void)!write(2, msg, std::strlen(msg));
  (void)!write(2, "\n", 1);
  _exit(127);
}

void redirect(const std::string& path, int fd) {
  if (path.empty()) return;
  // O_APPEND lets stdout and stderr share one path without overwriting each other, and keeps
  // earlier log text across restarts.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out < 0) childFail("open output");
  if (dup2(out, fd) < 0) childFail("dup2");
}

}  // namespace

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, or nobody would reap it.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) stop();
}

Process Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: empty argv");
  // extraEnv replaces inherited entries of the same name: the first one found wins
  // for getenv, so a duplicate would be ignored.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& extra : options.extraEnv) replaced = replaced || nameOf(extra) == nameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& e : options.extraEnv) env.push_back(e);

  uid_t uid = 0;
  gid_t gid = 0;
  if (options.runAsUser) {
    passwd* pw = getpwnam(options.runAsUser->c_str());
    if (pw == nullptr) throw std::runtime_error("spawn: no user " + *options.runAsUser);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }

  // The pointers refer to strings in options.argv and env, which must stay unchanged until the
  // exec. execvpe needs the closing nullptr.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // In its own process group the child does not get a Ctrl-C typed at the test's terminal.
    setpgid(0, 0);
    // Opened before the user switch, so with the parent's rights.
    redirect(options.stdoutPath, 1);
    redirect(options.stderrPath, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) childFail("chdir");
    if (options.runAsUser) {
      // Groups and gid must change before setuid, which gives up the right to do so. EPERM is let
      // through so that a caller without root who already is that user can go on.
      if (setgroups(0, nullptr) != 0 && errno != EPERM) childFail("setgroups");
      if (setgid(gid) != 0) childFail("setgid");
      if (setuid(uid) != 0) childFail("setuid");
    }
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only if the exec failed. spawn has already returned in the parent, so this shows as
    // an exit code, not an exception.
    childFail(argv[0]);
  }
  return Process(pid);
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    // Checked after the poll, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(10000));
    }
  }
  // After this, wait returns nullopt even though status_ still holds the result.
  pid_ = -1;
}

int exitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

int runCommand(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string* output) {
  SpawnOptions opts = options;
  std::string capture;
  if (output != nullptr) {
    char tmpl[] = "/tmp/natsapi-cmd-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    capture = tmpl;
    if (opts.runAsUser) {
      passwd* pw = getpwnam(opts.runAsUser->c_str());
      if (pw != nullptr) (void)!chown(capture.c_str(), pw->pw_uid, pw->pw_gid);
    }
    opts.stdoutPath = capture;
    opts.stderrPath = capture;
  }
  Process p = Process::spawn(opts);
  auto st = p.wait(timeout);
  // A child killed by a signal also gives -1, the same as a time-out.
  int code = st ? exitCode(*st) : -1;
  if (!st) p.stop();
  if (output != nullptr) {
    std::ifstream in(capture);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
    ::unlink(capture.c_str());
  }
  return code;
}

}  // namespace testsupport
