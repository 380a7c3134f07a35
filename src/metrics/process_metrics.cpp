/*
 * Collects figures about the running process from /proc and system calls and writes each as a
 * metric family. The boot time is read first, because the start time in the stat text counts from
 * boot. Parsing is kept apart from reading, so parseProcStat works on any text handed to it. The
 * descriptor count and limit are obtained separately and are still written when the stat text
 * cannot be parsed.
 */
#include "metrics/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "util/read_file.h"

namespace metrics {

namespace {

// The whole text must be one unsigned decimal number: empty text, a sign, trailing characters or a
// value beyond 64 bits fail and leave out unchanged.
bool toNumber(std::string_view text, double& out) {
  std::uint64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  out = static_cast<double>(n);
  return true;
}

std::optional<double> bootTime() {
  const std::string text = util::readFile("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 below is the length of this
  // search text.
  const auto at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + 7;
  const auto end = text.find('\n', begin);
  double value = 0;
  // If no newline follows, end is npos and the length is huge, which substr cuts to the rest of
  // the text.
  if (!toNumber(std::string_view(text).substr(begin, end - begin), value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                            double bootTimeSeconds) {
  // The command name is in parentheses and may itself hold blanks and ')'.
  const auto close = stat.rfind(')');
  // Searching for the last parenthesis skips the whole command name, so a name such as "a) b" does
  // not shift the fields.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 of proc(5), the state
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  // Field k of the line is at index k - 3: utime is field 14 and so index 11, and rss is field 24
  // and so index 21.
  if (fields.size() < 22 || !toNumber(fields[11], utime) || !toNumber(fields[12], stime) ||
      !toNumber(fields[19], start) || !toNumber(fields[20], vsize) || !toNumber(fields[21], rss)) {
    return std::nullopt;
  }
  const auto ticks = static_cast<double>(ticksPerSecond);
  ProcessFigures f;
  // CPU and start times are in clock ticks and rss is in pages: 150 + 50 ticks at 100 per second
  // give 2 seconds, and 300 pages of 4096 bytes give 1228800 bytes.
  f.cpuSeconds = (utime + stime) / ticks;
  f.virtualBytes = vsize;
  f.residentBytes = rss * static_cast<double>(pageSize);
  f.startTimeSeconds = bootTimeSeconds + start / ticks;
  return f;
}

void writeProcessMetrics(Exposition& out) {
  const auto boot = bootTime();
  const auto figures = parseProcStat(util::readFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE),
                                     boot.value_or(0));
  if (figures) {
    out.family("process_cpu_seconds_total", Type::Counter, "Total user and system CPU time spent in seconds.");
    out.sample({}, figures->cpuSeconds);
    out.family("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.");
    out.sample({}, figures->residentBytes);
    out.family("process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.");
    out.sample({}, figures->virtualBytes);
    // Without a boot time the sum was made with 0 and would be the time since boot, not since the
    // epoch.
    if (boot) {
      out.family("process_start_time_seconds", Type::Gauge, "Start time of the process since unix epoch in seconds.");
      out.sample({}, figures->startTimeSeconds);
    }
  }

  std::error_code ec;
  std::int64_t open = 0;
  // A failure to open or to step sets ec, so a partial count is dropped.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (!ec) {
    out.family("process_open_fds", Type::Gauge, "Number of open file descriptors.");
    out.sample({}, open);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.family("process_max_fds", Type::Gauge, "Maximum number of open file descriptors.");
    out.sample({}, static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace metrics
