/*
 * Turns a message into one finished line and puts it on the logger's descriptor. writeMessage()
 * asks form() for the layout, lets formatPlain() or formatColoured() fill a local string without
 * the write mutex, then hands it to writeLine(), which locks and writes. The plain layout stamps
 * local wall-clock time, the coloured one steady-clock seconds since start_. The last part builds
 * the process-wide logger.
 */
#include "log/logger.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "util/quote.h"

namespace logging {
namespace {

// An empty value passes too and so is written without quotes.
bool isPlainSafe(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void appendPlainValue(std::string& out, std::string_view value) {
  if (isPlainSafe(value)) {
    out += value;
  } else {
    util::appendQuoted(out, value);
  }
}

void appendTwoDigits(std::string& out, long value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// RFC 3339 in the host's local time zone, whole seconds.
std::string localTimestamp(util::TimePoint now) {
  const std::time_t seconds = static_cast<std::time_t>(now.seconds);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  std::string out;
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, year).ptr;
  for (auto len = end - digits; len < 4; ++len) out.push_back('0');
  out.append(digits, end);
  out.push_back('-');
  appendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  appendTwoDigits(out, tm.tm_mday);
  out.push_back('T');
  appendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_sec);
  // Whole minutes east of UTC. The sign is written first and then removed, so quotient and
  // remainder are not negative: -12600 seconds become -210 minutes and "-03:30".
  long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  appendTwoDigits(out, offsetMinutes / 60);
  out.push_back(':');
  appendTwoDigits(out, offsetMinutes % 60);
  return out;
}

// Unicode characters in text; a byte that is not UTF-8 counts as one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = util::decodeUtf8(text, cp);
    // An undecodable byte has length zero; stepping over it by one keeps the loop moving.
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

// Repeats until every byte is out, since write() may take only part of the data. An interrupted
// call is retried; a result of zero is reported as EIO, because looping on it might never end.
bool writeAll(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Logger::Logger(LoggerOptions options)
    : fd_(options.fd),
      exitAction_(std::move(options.exitAction)),
      isTerminal_(std::move(options.isTerminal)),
      start_(options.start.value_or(std::chrono::steady_clock::now())),
      wallClock_(std::move(options.wallClock)) {}

Logger::Form Logger::form() {
  // If isTerminal_ throws, the flag stays unset and the next line tries again.
  std::call_once(formOnce_, [this] {
    bool terminal;
    if (isTerminal_) {
      terminal = isTerminal_(fd_);
    } else {
      termios attributes{};
      terminal = ::tcgetattr(fd_, &attributes) == 0;
    }
    form_ = terminal ? Form::coloured : Form::plain;
  });
  return form_;
}

void Logger::writeMessage(Level level, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  if (form() == Form::coloured) {
    formatColoured(line, level, message);
  } else {
    formatPlain(line, level, message);
  }
  writeLine(line);
}

void Logger::formatPlain(std::string& line, Level level, std::string_view message) const {
  line += "time=";
  appendPlainValue(line, localTimestamp(wallClock_ ? wallClock_() : util::wallClockNow()));
  line += " level=";
  appendPlainValue(line, plainWord(level));
  if (!message.empty()) {
    line += " msg=";
    appendPlainValue(line, message);
  }
  line.push_back('\n');
}

void Logger::formatColoured(std::string& line, Level level, std::string_view message) const {
  line += "\x1b[";
  detail::appendInteger(line, colourNumber(level));
  line.push_back('m');
  line += colouredWord(level);
  line += "\x1b[0m[";
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  // A start instant given in the options may lie in the future; such a span counts as zero.
  if (elapsed < 0) elapsed = 0;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, elapsed).ptr;
  // Pads to at least four digits: 7 gives "0007", while 12345 stays whole.
  for (auto len = end - digits; len < 4; ++len) line.push_back('0');
  line.append(digits, end);
  line += "] ";
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += message;
  // Counts characters, not bytes, so non-ASCII text is padded by the same rule: a message of 40
  // characters gets four blanks here, and one longer than 44 is not cut.
  for (std::size_t count = characterCount(message); count < 44; ++count) line.push_back(' ');
  line += " \n";
}

void Logger::writeLine(std::string_view line) {
  // Held across the notice as well, so no other line of this logger comes between a failed line
  // and its notice.
  std::lock_guard lock(writeMutex_);
  int error = 0;
  if (writeAll(fd_, line, error)) return;
  const std::string notice = "Failed to write to log, " + std::system_category().message(error) + "\n";
  writeAll(fd_, notice, error);
}

void Logger::exitProcess(int status) {
  if (exitAction_) {
    exitAction_(status);
  } else {
    ::_exit(status);
  }
  std::abort();  // an exit action that returns breaks fatal's promise
}

namespace {

// Never destroyed: a union member's destructor runs only when called.
union ServiceLoggerHolder {
  // The constructor must name the member, or no Logger would be constructed; the empty destructor
  // leaves it alive at exit.
  ServiceLoggerHolder() : logger() {}
  ~ServiceLoggerHolder() {}
  Logger logger;
};

}  // namespace

Logger& serviceLogger() {
  // Built on the first call, so static initialisers of other source files can log before this
  // file's own have run.
  static ServiceLoggerHolder holder;
  return holder.logger;
}

namespace {
// Create the service logger before main, so its start instant is process start.
[[maybe_unused]] Logger& kCreatedAtStart = serviceLogger();
}  // namespace

}  // namespace logging
