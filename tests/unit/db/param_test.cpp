/*
 * Checks how db::Param values turn into the text sent as statement parameters, through paramText
 * and, for doubles, formatDouble. One table fixes the exact spelling for each kind of value, and a
 * second test proves that doubles survive the trip through text bit for bit in value.
 */
#include "db/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(ParamTest, StringLiteralBecomesText) {
  // A bare literal must not decay to const char* and land on the bool alternative.
  db::Param p = "abc";
  // Alternative 0 is the text one; a bool would also fail the text comparison below, as "true".
  EXPECT_EQ(p.index(), 0u);
  EXPECT_EQ(db::paramText(p), "abc");
}

TEST(ParamTest, TextForms) {
  using L = std::numeric_limits<double>;
  struct Case {
    db::Param param;
    std::string text;
  };
  // Doubles use the fewest digits that read back, without an exponent: denorm_min becomes 323
  // zeros and a 5. A TimePoint's nanoseconds count forward from its seconds, so {-1, 500000000} is
  // half a second before 1970. Trailing zeros of the fraction are dropped. Year 0 exists, so -0001
  // starts 731 days before 0001.
  const Case cases[] = {
      {std::string("caf\xc3\xa9 \xff raw"), "caf\xc3\xa9 \xff raw"},
      {std::string(), ""},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {true, "true"},
      {false, "false"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {17179869184.0, "17179869184"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {1e23, "1" + std::string(23, '0')},
      {1e300, "1" + std::string(300, '0')},
      {1.2345e-5, "0.000012345"},
      {123456.5, "123456.5"},
      {L::denorm_min(), "0." + std::string(323, '0') + "5"},
      {L::quiet_NaN(), "NaN"},
      {L::infinity(), "+Inf"},
      {-L::infinity(), "-Inf"},
      {util::TimePoint{0, 0}, "1970-01-01 00:00:00Z"},
      {util::TimePoint{1709214307, 0}, "2024-02-29 13:45:07Z"},
      {util::TimePoint{1709214307, 120000000}, "2024-02-29 13:45:07.12Z"},
      {util::TimePoint{1709214307, 1}, "2024-02-29 13:45:07.000000001Z"},
      {util::TimePoint{1709214307, 999999999}, "2024-02-29 13:45:07.999999999Z"},
      {util::TimePoint{-1, 500000000}, "1969-12-31 23:59:59.5Z"},
      {util::TimePoint{253402300799, 0}, "9999-12-31 23:59:59Z"},
      {util::TimePoint{253402300800, 0}, "10000-01-01 00:00:00Z"},
      {util::TimePoint{-62135596800, 0}, "0001-01-01 00:00:00Z"},
      {util::TimePoint{-62198755200, 0}, "-0001-01-01 00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the 1e300 row alone is 301 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(db::paramText(c.param), c.text);
  }
}

TEST(ParamTest, DoublesReadBackExactly) {
  const double values[] = {0.1 + 0.2, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                           123456.789e-5, 9007199254740993.0, -1e-10, 4.35};
  for (double v : values) {
    std::string text = db::formatDouble(v);
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    // Exact equality is intended: one missing digit in 0.1 + 0.2 would give 0.3, a different
    // double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
  }
  // The largest double has 309 integer digits; the size leaves no room for a point or ".0".
  EXPECT_EQ(db::formatDouble(1.7976931348623157e308).size(), 309u);
}

}  // namespace
