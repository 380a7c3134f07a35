#pragma once
// The standard process metrics (process_cpu_seconds_total and the rest), read
// from /proc at scrape time. Safe for concurrent use.

#include <optional>
#include <string_view>

#include "metrics/exposition.h"

namespace metrics {

struct ProcessFigures {
  double cpuSeconds = 0;         // user + system
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;   // since the Unix epoch
};

// Reads the figures out of the text of /proc/<pid>/stat, given the clock ticks
// per second, the page size and the boot time (Unix seconds, /proc/stat's btime).
// nullopt when the text is not of that form.
std::optional<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                            double bootTimeSeconds);

// Writes the process families of the calling process. A figure that cannot be
// read leaves its family out rather than reporting a wrong value.
void writeProcessMetrics(Exposition& out);

}  // namespace metrics
