#include "util/histogram.h"

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Histogram, CountsEachDurationInTheFirstBucketThatHoldsItCumulatively) {
  Histogram h;
  h.observe(100us);   // <= 0.5 ms
  h.observe(500us);   // exactly on the first bound
  h.observe(501us);   // <= 1 ms
  h.observe(3s);      // <= 5 s
  h.observe(60s);     // past the last bound
  h.observe(-1ms);    // a clock step back counts as zero
  const Histogram::Snapshot s = h.snapshot();
  ASSERT_EQ(s.buckets.size(), Histogram::kBounds.size() + 1);
  EXPECT_EQ(s.buckets[0], 3u);
  EXPECT_EQ(s.buckets[1], 4u);
  EXPECT_EQ(s.buckets[11], 4u);  // <= 2.5 s
  EXPECT_EQ(s.buckets[12], 5u);  // <= 5 s
  EXPECT_EQ(s.buckets[13], 5u);  // <= 10 s
  EXPECT_EQ(s.buckets.back(), 6u);
  EXPECT_EQ(s.count, 6u);
  EXPECT_NEAR(s.sumSeconds, 63.001101, 1e-9);
}

}  // namespace
}  // namespace util
