/*
 * Checks the lines that Logger writes to a file descriptor, in the plain form used for pipes and
 * the coloured form used for terminals. Tests send the output into a pipe or pseudo-terminal and
 * read it back from the other end; plainOptions fixes the clock and turns process exit into an
 * exception. A pipe can be read to its end only after its write side is closed, so logging has to
 * finish first, whereas terminal tests read a known number of bytes. The later tests cover
 * threads, interrupted and failed writes.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace logger_test {

// Counts how often its fields are rendered, to show filtered calls build nothing.
struct Counted {
  static inline std::atomic<int> renders{0};
  std::string name = "counted";
};
// The returned tuple refers to c.name, so it is valid only while c lives. Being in the same
// namespace as Counted lets argument-dependent lookup find this function.
inline auto fieldsOf(const Counted& c) {
  ++Counted::renders;
  return std::tie(c.name);
}

}  // namespace logger_test

namespace {

using logging::Level;
using logging::Logger;
using logging::LoggerOptions;
using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  // Setting write to -1 makes a second call harmless, which the destructor relies on after
  // drain().
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Everything written until the writer side is closed.
  std::string readToEnd() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Closing first is what makes the read end, since a pipe reports end of file once no writer is
  // left. Nothing reads before this point, so the output of a test that relies on it has to fit in
  // the pipe's buffer or the logger would block.
  std::string drain() {
    closeWrite();
    return readToEnd();
  }
};

// Reads until want bytes arrived or the deadline passed.
std::string readBytes(int fd, std::size_t want, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    // The time left is worked out afresh in each round, so the timeout bounds the whole call and
    // not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // Asking for no more than the missing bytes leaves later output in the descriptor for the next
    // read.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Changes TZ for the whole process and puts it back on destruction; tzset makes the C library take
// up each change. Other threads must not be using the environment meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means that TZ was unset, which differs from TZ set to an empty string and is restored
  // differently.
  std::optional<std::string> saved_;
};

struct ExitCalled {
  int status;
};

// The default time is 2024-05-01T08:20:30 UTC plus 987654321 ns. Expected stamps end in :30, so
// the fraction is cut off and not rounded up. The exit action throws because returning would let
// fatal() carry on, and the exception lets a test see the status.
LoggerOptions plainOptions(int fd, util::TimePoint now = {1714551630, 987654321}) {
  LoggerOptions options;
  options.fd = fd;
  options.wallClock = [now] { return now; };
  options.exitAction = [](int status) { throw ExitCalled{status}; };
  return options;
}

// Arguments are joined by single spaces, and the message is quoted when it contains something like
// a space or a quote, so connection-refused stays bare. Valid UTF-8 is kept and a stray byte
// becomes the text \xff. A final line feed is kept as \n, unlike in the coloured form. An empty
// message and no arguments both drop the msg field.
TEST(Logger, PlainFormOnAPipe) {
  ScopedTimeZone utc("UTC0");
  Pipe pipe;
  Logger logger(plainOptions(pipe.write));  // the default terminal test says no for a pipe
  logger.setLevel(Level::Trace);
  logger.debug("Starting Svc()");
  logger.error("connection-refused");
  logger.error("a.b_c/d@e^f+g-h", 42);
  logger.log(Level::Warn, "say \"hi\"\n");
  logger.log(Level::Info, "tab\there", "caf\xc3\xa9", "\xff");
  logger.error("");
  logger.error();
  logger.log(Level::Trace, "Hello", std::vector<int>{1, 2});
  EXPECT_EQ(pipe.drain(),
            "time=\"2024-05-01T08:20:30Z\" level=debug msg=\"Starting Svc()\"\n"
            "time=\"2024-05-01T08:20:30Z\" level=error msg=connection-refused\n"
            "time=\"2024-05-01T08:20:30Z\" level=error msg=\"a.b_c/d@e^f+g-h 42\"\n"
            "time=\"2024-05-01T08:20:30Z\" level=warning msg=\"say \\\"hi\\\"\\n\"\n"
            "time=\"2024-05-01T08:20:30Z\" level=info msg=\"tab\\there caf\xc3\xa9 \\xff\"\n"
            "time=\"2024-05-01T08:20:30Z\" level=error\n"
            "time=\"2024-05-01T08:20:30Z\" level=error\n"
            "time=\"2024-05-01T08:20:30Z\" level=trace msg=\"Hello [1 2]\"\n");
}

TEST(Logger, PlainTimestampUsesLocalOffset) {
  // POSIX zone strings count hours west of Greenwich, so IST-05:30 means +05:30 and BRT3 means
  // -03:00. The date is in May: the New Zealand rule is back on standard time, +12:00, and the
  // Central European one is on summer time, +02:00. A zero offset is written as Z.
  const std::vector<std::pair<const char*, const char*>> zones = {
      {"UTC0", "2024-05-01T08:20:30Z"},
      {"IST-05:30", "2024-05-01T13:50:30+05:30"},
      {"BRT3", "2024-05-01T05:20:30-03:00"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", "2024-05-01T20:20:30+12:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T10:20:30+02:00"},
  };
  for (const auto& [zone, stamp] : zones) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    Pipe pipe;
    Logger logger(plainOptions(pipe.write));
    logger.error("x");
    EXPECT_EQ(pipe.drain(), std::string("time=\"") + stamp + "\" level=error msg=x\n");
  }
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // no "\n" to "\r\n" translation: read back the bytes as written
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
};

// The colour covers the level word alone. The caller passes the message already padded to 44
// characters; one more space follows it whatever its length.
std::string colouredLine(int colour, const char* word, const char* elapsed, const std::string& padded) {
  return "\x1b[" + std::to_string(colour) + "m" + word + "\x1b[0m[" + elapsed + "] " + padded + " \n";
}

TEST(Logger, ColouredFormOnATerminal) {
  Pty pty;
  LoggerOptions options;
  options.fd = pty.slave;  // the default terminal test: tcgetattr succeeds
  Logger logger(std::move(options));
  logger.setLevel(Level::Trace);
  // Exactly the padding width, so it gets no padding; the next string is longer and must be
  // neither padded nor cut.
  const std::string exact44(44, 'x');
  const std::string long50 = "a somewhat longer message that is written whole!!";
  logger.debug("Starting Svc()");
  logger.error(exact44);
  logger.log(Level::Warn, long50);
  logger.log(Level::Info, "h\xc3\xa9llo\n");      // 5 characters once the line feed goes
  logger.log(Level::Trace, "two\n\n");             // only one line feed is removed
  logger.log(Level::Panic, "");
  // Padding counts characters, not bytes: the accented word has 6 bytes but 5 characters and gets
  // 39 spaces. The line feed that remains after "two" counts as one, which leaves 40.
  const std::string expected = colouredLine(37, "DEBU", "0000", "Starting Svc()" + std::string(30, ' ')) +
                               colouredLine(31, "ERRO", "0000", exact44) + colouredLine(33, "WARN", "0000", long50) +
                               colouredLine(36, "INFO", "0000", "h\xc3\xa9llo" + std::string(39, ' ')) +
                               colouredLine(37, "TRAC", "0000", "two\n" + std::string(40, ' ')) +
                               colouredLine(31, "PANI", "0000", std::string(44, ' '));
  EXPECT_EQ(readBytes(pty.master, expected.size()), expected);
}

TEST(Logger, ColouredFormCountsWholeSecondsSinceStart) {
  Pty pty;
  // Four digits is a minimum width, so 12345 is shown in full rather than cut.
  const std::vector<std::pair<std::chrono::seconds, const char*>> cases = {
      {0s, "0000"}, {42s, "0042"}, {9999s, "9999"}, {12345s, "12345"}};
  for (const auto& [ago, shown] : cases) {
    SCOPED_TRACE(shown);
    LoggerOptions options;
    options.fd = pty.slave;
    options.isTerminal = [](int) { return true; };
    // Half a second more: the count is truncated, and the line is written a
    // moment after now.
    options.start = std::chrono::steady_clock::now() - ago - 500ms;
    Logger logger(std::move(options));
    logger.error("m");
    const std::string expected = colouredLine(31, "ERRO", shown, "m" + std::string(43, ' '));
    EXPECT_EQ(readBytes(pty.master, expected.size()), expected);
  }
}

TEST(Logger, FiltersByLevelBeforeBuildingAnything) {
  Pipe pipe;
  Logger logger(plainOptions(pipe.write));
  EXPECT_EQ(logger.level(), Level::Info);
  for (Level l : {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info}) EXPECT_TRUE(logger.enabled(l));
  EXPECT_FALSE(logger.enabled(Level::Debug));
  EXPECT_FALSE(logger.enabled(Level::Trace));

  // The counter is static and shared by all instances, so it is reset before being compared.
  logger_test::Counted::renders = 0;
  logger.debug("record", logger_test::Counted{});
  EXPECT_EQ(logger_test::Counted::renders, 0);
  logger.setLevel(Level::Debug);
  logger.debug("record", logger_test::Counted{});
  EXPECT_EQ(logger_test::Counted::renders, 1);

  // Fatal is 1 and Error is 2, and a line passes when its number is not above the current level,
  // so the error below is dropped.
  logger.setLevel(Level::Fatal);
  logger.error("hidden");
  logger.log(Level::Fatal, "shown");
  logger.setLevel(Level::Panic);
  logger.log(Level::Fatal, "hidden");
  logger.log(Level::Panic, "panic");
  const std::string out = pipe.drain();
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"record {counted}\""), std::string::npos) << out;
  EXPECT_NE(out.find("level=fatal msg=shown"), std::string::npos) << out;
  EXPECT_NE(out.find("level=panic msg=panic"), std::string::npos) << out;
}

TEST(Logger, FatalWritesItsLineThenExitsWithOne) {
  Pipe pipe;
  Logger logger(plainOptions(pipe.write));
  try {
    logger.fatal("config:", util::Error("no such file"));
    FAIL() << "fatal returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  // Panic ranks above Fatal, so the next line is filtered out, yet the exit action must still run:
  // the filter silences the text, not the exit.
  logger.setLevel(Level::Panic);
  try {
    logger.fatal("silent");
    FAIL() << "fatal returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(pipe.drain(), "time=\"2024-05-01T08:20:30Z\" level=fatal msg=\"config: no such file\"\n");
}

// Has to be a global because atexit takes a plain function, so the lambda passed to it can't
// capture the pipe.
Pipe* atExitPipe = nullptr;

TEST(Logger, DefaultExitActionEndsAtOnceWithStatusOne) {
  Pipe pipe;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    atExitPipe = &pipe;
    // Registered in the child only. A normal exit() would run it and leave its text in the pipe;
    // the final check on the output proves that the default action skips such handlers.
    std::atexit([] { (void)!::write(atExitPipe->write, "atexit ran\n", 11); });
    LoggerOptions options;
    options.fd = pipe.write;
    Logger logger(std::move(options));
    // Must not return, or the child would go on into the parent's half of the test.
    logger.fatal("boom");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string out = pipe.drain();
  EXPECT_NE(out.find("level=fatal msg=boom\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("atexit"), std::string::npos) << out;
}

TEST(Logger, ChoosesTheFormOnceAtTheFirstLine) {
  Pipe pipe;
  std::atomic<int> asked{0};
  LoggerOptions options = plainOptions(pipe.write);
  // Answers yes once and no from then on, so a second query would switch later lines to the plain
  // form and fail the prefix check. The counter is atomic because eight threads race to write the
  // first line.
  options.isTerminal = [&asked](int fd) {
    EXPECT_GE(fd, 0);
    return ++asked == 1;  // only the first answer may count
  };
  Logger logger(std::move(options));
  EXPECT_EQ(asked, 0);  // nothing is decided before a line is written
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 20; ++i) logger.error("t", t, i);
    });
  }
  // Destroying the jthreads joins them, so "after" is written last and the pipe is drained with no
  // writer running.
  threads.clear();
  logger.error("after");
  EXPECT_EQ(asked, 1);
  std::istringstream lines(pipe.drain());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.rfind("\x1b[31mERRO\x1b[0m[0000] ", 0), 0u) << line;
  }
  EXPECT_EQ(count, 8 * 20 + 1);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Pipe pipe;
  Logger logger(plainOptions(pipe.write));
  std::string received;
  // Reads while the writers run, because their output far exceeds what a pipe holds and they would
  // block for good otherwise. The received string is looked at only after the join.
  std::jthread reader([&] { received = pipe.readToEnd(); });
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          // Every 50th line is larger than the pipe, so it takes several write(2) calls.
          const std::size_t size = i % 50 == 0 ? 100000 : 10 + static_cast<std::size_t>(i % 7) * 300;
          logger.error("w" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(size, 'x'));
        }
      });
    }
  }
  // The reader returns once the write end is closed; close it only after the writers finished.
  ::close(std::exchange(pipe.write, -1));
  reader.join();

  // Each line: time="..." level=error msg=w<t>-<i>-xxx...
  std::map<int, int> next;
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const std::size_t msg = line.find("\" level=error msg=w");
    ASSERT_TRUE(line.rfind("time=\"", 0) == 0 && msg != std::string::npos) << line.substr(0, 200);
    int t = -1;
    int i = -1;
    char x = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + msg, "\" level=error msg=w%d-%d-%c", &t, &i, &x), 3) << line.substr(0, 200);
    // Steps past the dash after the thread number and the one after the line number, to the first
    // x. The search starts at msg because the timestamp has dashes of its own.
    const std::size_t prefix = line.find('-', line.find('-', msg) + 1) + 1;
    const std::size_t xs = line.size() - prefix;
    // A thread not seen before starts at 0 through the map's default, so a lost, repeated or
    // reordered line shows up as a mismatch.
    EXPECT_EQ(i, next[t]) << "thread " << t;  // each thread's lines keep their order
    next[t] = i + 1;
    EXPECT_EQ(line.find_first_not_of('x', prefix), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(xs, i % 50 == 0 ? 100000u : 10u + static_cast<std::size_t>(i % 7) * 300u) << line.substr(0, 200);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, ResumesAWriteCutShortByASignal) {
  // A handler without SA_RESTART makes a blocked write(2) return what it had
  // written so far; the rest of the line must still follow.
  struct sigaction action{};
  struct sigaction previous{};
  // An empty handler is enough, but there must be one: an ignored signal would not interrupt the
  // write.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  const int capacity = ::fcntl(pipe.write, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Logger logger(plainOptions(pipe.write));
  // Three times the capacity, so the write can't complete before this test starts reading.
  const std::string message(static_cast<std::size_t>(capacity) * 3, 'p');
  std::jthread writer([&] { logger.error(message); });

  // Once the pipe is full the writer is inside write(2), blocked.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int queued = 0;
  while (queued < capacity && std::chrono::steady_clock::now() < deadline) {
    // FIONREAD gives the bytes waiting in the pipe without taking them out, so the output can
    // still be compared from its first byte.
    ASSERT_EQ(::ioctl(pipe.read, FIONREAD, &queued), 0);
    if (queued < capacity) std::this_thread::yield();
  }
  ASSERT_EQ(queued, capacity);
  // Aimed at the writer thread; a signal sent to the process could be delivered to this thread and
  // leave the write undisturbed.
  ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);

  const std::string expected = "time=\"2024-05-01T08:20:30Z\" level=error msg=" + message + "\n";
  EXPECT_EQ(readBytes(pipe.read, expected.size()), expected);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Logger, ReportsAFailedWriteAndCarriesOn) {
  // A non-blocking pipe of one page, nearly full: a line does not fit, the
  // shorter failure notice does.
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write, F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
  // Leaves 100 bytes free. A non-blocking pipe write of up to PIPE_BUF bytes goes in whole or not
  // at all, so the line of over 300 bytes fails without leaving a fragment, while the notice of 57
  // bytes fits.
  const std::string filler(4096 - 100, '.');
  ASSERT_EQ(::write(pipe.write, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  Logger logger(plainOptions(pipe.write));
  logger.error(std::string(300, 'L'));
  const std::string notice = "Failed to write to log, Resource temporarily unavailable\n";
  EXPECT_EQ(readBytes(pipe.read, filler.size() + notice.size()), filler + notice);

  // The pipe is empty again, and the output holds just this line: the failed one is dropped, not
  // kept for another try.
  logger.error("next");
  EXPECT_EQ(pipe.drain(), "time=\"2024-05-01T08:20:30Z\" level=error msg=next\n");
}

// Compares addresses, since two separate loggers with equal settings would otherwise look the
// same.
TEST(Logger, ServiceLoggerIsOneProcessWideInstance) {
  logging::Logger& first = logging::serviceLogger();
  EXPECT_EQ(&first, &logging::serviceLogger());
  EXPECT_EQ(first.level(), Level::Info);
}

}  // namespace
