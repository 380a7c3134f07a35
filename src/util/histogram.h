#pragma once
// Durations counted into fixed buckets, for figures read at scrape time. Safe for
// concurrent use: observe() is a few relaxed atomic additions and takes no lock;
// a snapshot taken meanwhile may lag a concurrent observation by one bucket.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

namespace histogram_detail {
inline constexpr std::array<double, 14> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,    0.25,  0.5,    1,     2.5,  5,     10};
constexpr std::array<std::int64_t, kBounds.size()> boundsNs() {
  std::array<std::int64_t, kBounds.size()> out{};
  for (std::size_t i = 0; i < kBounds.size(); ++i) out[i] = static_cast<std::int64_t>(kBounds[i] * 1e9 + 0.5);
  return out;
}
}  // namespace histogram_detail

class Histogram {
 public:
  // Upper bounds in seconds, ascending, the usual latency ladder from 0.5 ms to
  // 10 s; the bucket past the last bound is implicit.
  static constexpr auto kBounds = histogram_detail::kBounds;

  struct Snapshot {
    std::vector<double> bounds;          // seconds, ascending
    std::vector<std::uint64_t> buckets;  // observations up to each bound, cumulative; size bounds + 1
    double sumSeconds = 0;
    std::uint64_t count = 0;  // == buckets.back()
  };

  void observe(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t i = 0;
    while (i < kBounds.size() && ns > kBoundsNs[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  }

  Snapshot snapshot() const {
    Snapshot s;
    s.bounds.assign(kBounds.begin(), kBounds.end());
    s.buckets.reserve(counts_.size());
    std::uint64_t total = 0;
    for (const auto& c : counts_) {
      total += c.load(std::memory_order_relaxed);
      s.buckets.push_back(total);
    }
    s.count = total;
    s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  static constexpr auto kBoundsNs = histogram_detail::boundsNs();

  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sumNs_{0};
};

// Counts (how many rows a statement was for, say) into fixed buckets, with the
// same rules and snapshot as Histogram; its sumSeconds holds the sum of the counts.
class CountHistogram {
 public:
  static constexpr std::array<double, 11> kBounds{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 5000};

  void observe(std::uint64_t n) {
    std::size_t i = 0;
    while (i < kBounds.size() && static_cast<double>(n) > kBounds[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(n, std::memory_order_relaxed);
  }

  Histogram::Snapshot snapshot() const {
    Histogram::Snapshot s;
    s.bounds.assign(kBounds.begin(), kBounds.end());
    std::uint64_t total = 0;
    for (const auto& c : counts_) {
      total += c.load(std::memory_order_relaxed);
      s.buckets.push_back(total);
    }
    s.count = total;
    s.sumSeconds = static_cast<double>(sum_.load(std::memory_order_relaxed));
    return s;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sum_{0};
};

}  // namespace util
