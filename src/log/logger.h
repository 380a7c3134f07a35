#pragma once
// The leveled service logger: one text line per message on one descriptor.
//
// Safe for concurrent use. The level is an atomic flag, read on every call
// before anything else, so a filtered call costs one atomic load and builds
// nothing. Each line is composed and formatted in the caller's own buffer and
// written with one write(2) while the logger's mutex is held, so lines never
// interleave. The form (coloured on a terminal, plain key=value otherwise) is
// chosen once, when the first line is written; lines written meanwhile wait.
//
// Plain:    time="2006-01-02T15:04:05+01:00" level=debug msg="Starting Svc()"
//           (local time, whole seconds, "Z" for offset zero; each value
//           unquoted only when made of [A-Za-z0-9-._/@^+], else quoted; msg
//           left out when the message is empty).
// Coloured: ESC[37mDEBU ESC[0m[0000] <message padded to 44 characters> " \n"
//           (whole seconds since the start instant, one trailing line feed of
//           the message dropped).
//
// A line whose write fails is lost; "Failed to write to log, <reason>\n" is
// then written to the same descriptor and the logger carries on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/level.h"
#include "log/text_form.h"
#include "util/time_point.h"

namespace logging {

struct LoggerOptions {
  int fd = 2;
  // Ends the process with the status. Empty: _exit(status) at once, running
  // nothing in between and joining no thread. A test may throw from it; fatal()
  // lets the exception through, and aborts if the action simply returns.
  std::function<void(int status)> exitAction;
  // Empty: tcgetattr on the descriptor succeeds.
  std::function<bool(int fd)> isTerminal;
  // The instant the coloured form counts seconds from. Empty: construction.
  std::optional<std::chrono::steady_clock::time_point> start;
  // Source of the plain form's timestamp. Empty: util::wallClockNow.
  std::function<util::TimePoint()> wallClock;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts at Info.
  void setLevel(Level level) { level_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Writes one line whose message is the default text forms of values joined
  // by single blanks, unless the level is filtered out.
  template <class... Ts>
  void log(Level level, const Ts&... values) {
    if (!enabled(level)) return;
    std::string message;
    appendJoined(message, values...);
    writeMessage(level, message);
  }

  template <class... Ts>
  void debug(const Ts&... values) {
    log(Level::Debug, values...);
  }

  template <class... Ts>
  void error(const Ts&... values) {
    log(Level::Error, values...);
  }

  // A line at Fatal (same filter: nothing is written at Panic), then the exit
  // action with status 1.
  template <class... Ts>
  [[noreturn]] void fatal(const Ts&... values) {
    log(Level::Fatal, values...);
    exitProcess(1);
  }

  // Formats and writes one line with an already composed message. Does not
  // apply the level filter.
  void writeMessage(Level level, std::string_view message);

 private:
  enum class Form { plain, coloured };

  Form form();
  void formatPlain(std::string& line, Level level, std::string_view message) const;
  void formatColoured(std::string& line, Level level, std::string_view message) const;
  void writeLine(std::string_view line);
  [[noreturn]] void exitProcess(int status);

  std::atomic<std::uint32_t> level_{static_cast<std::uint32_t>(Level::Info)};
  const int fd_;
  const std::function<void(int)> exitAction_;
  const std::function<bool(int)> isTerminal_;
  const std::chrono::steady_clock::time_point start_;
  const std::function<util::TimePoint()> wallClock_;

  std::once_flag formOnce_;
  Form form_ = Form::plain;
  std::mutex writeMutex_;
};

// The process-wide logger on standard error, created during static
// initialisation (so its start instant is process start) and never destroyed,
// so threads still logging while the process ends never meet a dead logger.
Logger& serviceLogger();

}  // namespace logging
