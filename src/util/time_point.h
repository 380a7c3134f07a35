#pragma once
// A point in time as seconds and nanoseconds since 1970-01-01T00:00:00Z.
// Wider than std::chrono::system_clock's nanosecond range on purpose: agents may
// send timestamps far outside 1678..2262, and those must still be representable
// (and then refused where a text form cannot hold them).

#include <cstdint>

namespace util {

struct TimePoint {
  std::int64_t seconds = 0;  // may be negative
  std::uint32_t nanos = 0;   // always below 1'000'000'000

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// Calendar fields of a TimePoint in UTC (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  std::uint32_t nanos = 0;
};

// Exact for every int64 seconds value.
CivilTime toCivil(TimePoint tp);

// The wall clock now, with the clock's full precision.
TimePoint wallClockNow();

// Appends the fraction ".d..." (nanoseconds, trailing zeros removed) to out, or
// nothing when nanos is 0. Shared by every text form of a point in time.
template <typename String>
void appendTrimmedNanos(String& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace util
