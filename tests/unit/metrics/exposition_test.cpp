/*
 * Builds small expositions in the Prometheus text format and checks the exact output. A family
 * call writes the HELP and TYPE lines, and the sample or histogram calls after it write under that
 * family's name, so the order of calls decides both the order and the naming of the lines.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace metrics {
namespace {

using namespace std::chrono_literals;

TEST(Exposition, WritesFamiliesWithEscapedHelpAndLabelsAndExactNumbers) {
  Exposition out;
  out.family("a_total", Type::Counter, "Counts \\ things\nacross lines.");
  out.sample({{"kind", "agent-hello"}}, std::uint64_t{0});
  // A label value needs its quote, backslash and newline escaped. The largest 64-bit count has
  // more digits than a double can hold, so it must not pass through one.
  out.sample({{"kind", "q\"b\\n\nl"}, {"state", "idle"}}, std::numeric_limits<std::uint64_t>::max());
  out.family("b", Type::Gauge, "A gauge.");
  // No labels means no braces, giving b -3.
  out.sample({}, std::int64_t{-3});
  out.sample({{"x", "1"}}, 0.25);
  out.sample({{"x", "2"}}, 1e-7);
  out.sample({{"x", "3"}}, std::numeric_limits<double>::quiet_NaN());
  out.sample({{"x", "4"}}, -std::numeric_limits<double>::infinity());
  out.sample({{"x", "5"}}, 1048576.0);
  EXPECT_EQ(out.text(),
            "# HELP a_total Counts \\\\ things\\nacross lines.\n"
            "# TYPE a_total counter\n"
            "a_total{kind=\"agent-hello\"} 0\n"
            "a_total{kind=\"q\\\"b\\\\n\\nl\",state=\"idle\"} 18446744073709551615\n"
            "# HELP b A gauge.\n"
            "# TYPE b gauge\n"
            "b -3\n"
            "b{x=\"1\"} 0.25\n"
            "b{x=\"2\"} 1e-07\n"
            "b{x=\"3\"} NaN\n"
            "b{x=\"4\"} -Inf\n"
            "b{x=\"5\"} 1048576\n");
}

TEST(Exposition, WritesAHistogramAsCumulativeBucketsSumAndCount) {
  util::Histogram h;
  // Bucket counts are cumulative: 200us is in the 0.0005 bucket and the later ones, 3ms first
  // counts at 0.005, and 20s is past the 10 bound and reaches +Inf alone. The sum is 0.0002 +
  // 0.003 + 20 = 20.0032.
  h.observe(200us);
  h.observe(3ms);
  h.observe(20s);
  Exposition out;
  out.family("d_seconds", Type::Histogram, "Durations.");
  out.histogram({{"kind", "agent-wmi"}}, h.snapshot());
  // A histogram with no observations still writes its buckets, sum and count as zeros.
  out.histogram({}, util::Histogram().snapshot());
  const std::string& t = out.text();
  EXPECT_TRUE(t.starts_with("# HELP d_seconds Durations.\n# TYPE d_seconds histogram\n"
                            "d_seconds_bucket{kind=\"agent-wmi\",le=\"0.0005\"} 1\n"
                            "d_seconds_bucket{kind=\"agent-wmi\",le=\"0.001\"} 1\n"
                            "d_seconds_bucket{kind=\"agent-wmi\",le=\"0.0025\"} 1\n"
                            "d_seconds_bucket{kind=\"agent-wmi\",le=\"0.005\"} 2\n"))
      << t;
  EXPECT_NE(t.find("d_seconds_bucket{kind=\"agent-wmi\",le=\"1\"} 2\n"
                   "d_seconds_bucket{kind=\"agent-wmi\",le=\"2.5\"} 2\n"
                   "d_seconds_bucket{kind=\"agent-wmi\",le=\"5\"} 2\n"
                   "d_seconds_bucket{kind=\"agent-wmi\",le=\"10\"} 2\n"
                   "d_seconds_bucket{kind=\"agent-wmi\",le=\"+Inf\"} 3\n"
                   "d_seconds_sum{kind=\"agent-wmi\"} 20.0032\n"
                   "d_seconds_count{kind=\"agent-wmi\"} 3\n"
                   "d_seconds_bucket{le=\"0.0005\"} 0\n"),
            std::string::npos)
      << t;
  EXPECT_TRUE(t.ends_with("d_seconds_bucket{le=\"+Inf\"} 0\nd_seconds_sum 0\nd_seconds_count 0\n")) << t;
}

}  // namespace
}  // namespace metrics
