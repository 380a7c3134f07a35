/*
 * Tests the parsing of a Linux /proc stat line on fixed text, then the metrics written for the
 * running test process. The second part reads the exposition back into a map of names to numbers
 * and checks that they are plausible, since their exact values change from run to run.
 */
#include "metrics/process_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

namespace metrics {
namespace {

// A line of /proc/<pid>/stat: utime 250, stime 50, starttime 1000, vsize
// 104857600, rss 2560 pages, around a command name given by the case.
std::string statLine(const std::string& comm) {
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 24 0 1000 104857600 2560 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessMetrics, ParsesTheStatLineWhateverTheCommandName) {
  // Names holding blanks and parentheses would shift the fields of a parser that split at the
  // first blank or closing parenthesis.
  for (const std::string comm : {"nats-api", "a) (b c", ")", "two  spaces"}) {
    SCOPED_TRACE(comm);
    const auto f = parseProcStat(statLine(comm), 100, 4096, 1'700'000'000);
    ASSERT_TRUE(f);
    // 250 + 50 ticks at 100 per second.
    EXPECT_DOUBLE_EQ(f->cpuSeconds, 3.0);
    EXPECT_DOUBLE_EQ(f->virtualBytes, 104857600.0);
    EXPECT_DOUBLE_EQ(f->residentBytes, 2560.0 * 4096);
    // The boot time plus 1000 ticks at 100 per second, so 10 seconds later.
    EXPECT_DOUBLE_EQ(f->startTimeSeconds, 1'700'000'010.0);
  }
  // Empty, no parentheses, cut off before the start time, and a letter inside utime.
  const std::string bad[] = {"", "4242 nats-api S 1", statLine("x").substr(0, 60),
                             "4242 (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 2x5 50 0 0 20 0 24 0 1000 1 1"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseProcStat(text, 100, 4096, 0));
  }
}

TEST(ProcessMetrics, WritesTheSixStandardFamiliesForThisProcess) {
  Exposition out;
  writeProcessMetrics(out);
  std::map<std::string, double> values;
  std::istringstream lines(out.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('#')) continue;
    // These samples carry no labels, so the first blank ends the name.
    const auto space = line.find(' ');
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  // Checked first, because operator[] below would add a zero for a missing name.
  ASSERT_EQ(values.size(), 6u) << out.text();
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);  // at least the standard streams
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  // Holds only if the test process started within the last hour.
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace metrics
