/*
 * Pins down the text that json::Writer appends to a caller's string for strings, keys, numbers,
 * times, base64 and nested containers. A test builds a writer over a local string, makes its calls
 * and inspects that string directly, with no finishing call in between. The helpers jsonString and
 * number do this for a single value. Calls that can refuse a value return a result that tests true
 * on refusal, and the refusal tests then keep using the same writer to show that its comma state
 * was not disturbed.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string jsonString(std::string_view raw) {
  std::string out;
  json::Writer w(out);
  w.string(raw);
  return out;
}

// The raw field is a std::string so that it can hold NUL bytes. A case containing one needs the s
// suffix, because a plain literal would end at the first NUL.
struct EscapeCase {
  const char* name;
  std::string raw;
  std::string json;  // without the surrounding quotes
};

TEST(JsonWriter, EscapesStringsByteByByte) {
  using namespace std::string_literals;
  const std::vector<EscapeCase> cases = {
      {"empty", "", ""},
      {"plain", "abc XYZ 019 ~", "abc XYZ 019 ~"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"named controls", "\n\r\t", R"(\n\r\t)"},
      {"other controls", "\x00\x01\b\f\x1f"s, R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"html characters", "a<b & c>d", R"(a\u003cb \u0026 c\u003ed)"},
      {"delete byte unchanged", "\x7f", "\x7f"},
      {"slash unchanged", "a/b", "a/b"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"(x\u2028y\u2029z)"},
      {"neighbours of the separators", "\u2027\u202a", "\u2027\u202a"},
      {"valid multibyte at the boundaries",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff"},
      {"common non-ASCII", "caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
      {"lone continuation bytes", "a\x80z\xbf", R"(a\ufffdz\ufffd)"},
      {"bytes that never start a sequence", "\xc0\xc1\xf5\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong two-byte NUL", "\xc0\x80", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"encoded surrogates", "\xed\xa0\x80\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"truncated at end", "a\xe2\x82", R"(a\ufffd\ufffd)"},
      {"truncated before ASCII", "\xf0\x9f\x98x", R"(\ufffd\ufffd\ufffdx)"},
      {"truncated before a valid sequence", "\xc3\xc3\xa9", "\\ufffd\u00e9"},
      {"invalid byte before an escape", "\x80<", R"(\ufffd\u003c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.raw), "\"" + c.json + "\"");
  }
}

// One HTML character and one invalid byte show that keys get both kinds of replacement that values
// get.
TEST(JsonWriter, KeysUseTheStringEscapes) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("a<\x80");
  w.integer(1);
  w.endObject();
  EXPECT_EQ(out, R"({"a\u003c\ufffd":1})");
}

// Puts an escape and an unescaped multibyte character between runs of 1000 bytes, so a run copied
// from a wrong start or to a wrong end shows as a lost or repeated x at a join.
TEST(JsonWriter, CopiesLongPlainRunsAroundEscapes) {
  const std::string run(1000, 'x');
  EXPECT_EQ(jsonString(run + "\n" + run + "\u00e9" + run), "\"" + run + "\\n" + run + "\u00e9" + run + "\"");
}

// The check inside is non-fatal, so a refused value still returns whatever was appended and the
// caller's comparison runs as well.
std::string number(double v) {
  std::string out;
  json::Writer w(out);
  EXPECT_FALSE(w.number(v));
  return out;
}

TEST(JsonWriter, WritesDoublesInShortestForm) {
  struct Case {
    double v;
    const char* json;
  };
  // Plain digits are used from 1e-6 up to, but not including, 1e21; outside that range the
  // exponent has a sign when positive and no padding zero, as in 1e-7 and 1e+21. Digits beyond the
  // shortest form that reads back become zeros: 123456789012345678.0 ends in 680. Negative zero
  // keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {9.99e-7, "9.99e-7"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e21, "1.2345e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(number(c.v), c.json);
  }
}

TEST(JsonWriter, DoublesReadBackExactly) {
  // The fixed seed makes a failure repeatable. Raw bit patterns spread over all exponents, while
  // even rounds scale a 53-bit integer, which a double holds exactly, by 2^-100 to 2^39, so that
  // values fall on both sides of the two notation limits.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // Also cover the plain range densely, where digits are placed by hand.
    if (i % 2 == 0) v = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 140) - 100);
    const std::string text = number(v);
    SCOPED_TRACE(text);
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes rather than values also catches a lost sign on zero, since -0.0 == 0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0);
    const double mag = std::fabs(v);
    // Zero is below 1e-6 but is written without an exponent, so it has to be excluded here.
    const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent);
    ASSERT_NE(text.back(), '.');
  }
}

TEST(JsonWriter, RefusesNonFiniteDoublesWithoutWriting) {
  struct Case {
    double v;
    const char* message;
  };
  // The sign of a NaN is dropped from the message, while the sign of an infinity is kept.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out;
    json::Writer w(out);
    w.beginArray();
    w.integer(1);
    const auto err = w.number(c.v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // Writing on after the refusal shows that it left neither text nor a pending comma; a comma
    // put out too early would give [1,,2].
    w.integer(2);
    w.endArray();
    EXPECT_EQ(out, "[1,2]");
  }
}

// The extremes matter here: the magnitude of the int64 minimum does not fit in an int64, and the
// uint64 maximum would print as -1 if it went through a signed type. Large values keep all their
// digits, unlike the same number written as a double.
TEST(JsonWriter, WritesIntegersInPlainDecimal) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  w.integer(0);
  w.integer(-1);
  w.integer(123456789012345678);
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::int64_t>::max());
  w.unsignedInteger(5);
  w.unsignedInteger(4294967295u);
  w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  w.endArray();
  EXPECT_EQ(out,
            "[0,-1,123456789012345678,-9223372036854775808,9223372036854775807,5,4294967295,"
            "18446744073709551615]");
}

TEST(JsonWriter, WritesPointsInTimeAsUtcText) {
  struct Case {
    util::TimePoint tp;
    const char* json;
  };
  // The second field counts nanoseconds forward from the second, before 1970 too: {-1, 250000000}
  // is 0.75 s before the epoch and reads 23:59:59.25. Trailing zeros of the fraction are dropped,
  // and the point goes with them when nothing is left.
  const Case cases[] = {
      {{0, 0}, R"("1970-01-01T00:00:00Z")"},
      {{0, 500000000}, R"("1970-01-01T00:00:00.5Z")"},
      {{0, 1}, R"("1970-01-01T00:00:00.000000001Z")"},
      {{0, 123456789}, R"("1970-01-01T00:00:00.123456789Z")"},
      {{-1, 0}, R"("1969-12-31T23:59:59Z")"},
      {{-1, 250000000}, R"("1969-12-31T23:59:59.25Z")"},
      {{951782400, 0}, R"("2000-02-29T00:00:00Z")"},
      {{253402300799, 999999999}, R"("9999-12-31T23:59:59.999999999Z")"},
      {{-62167219200, 0}, R"("0000-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    json::Writer w(out);
    EXPECT_FALSE(w.time(c.tp));
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, RefusesYearsOutsideFourDigits) {
  // The first two lie one second outside the accepted range, whose ends the previous test writes.
  // The int64 limits check that extreme seconds are refused too, rather than wrapping round to a
  // plausible year.
  const util::TimePoint cases[] = {
      {253402300800, 0},   // 10000-01-01
      {-62167219201, 0},   // -0001-12-31T23:59:59
      {std::numeric_limits<std::int64_t>::max(), 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& tp : cases) {
    SCOPED_TRACE(tp.seconds);
    std::string out;
    json::Writer w(out);
    w.beginArray();
    const auto err = w.time(tp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "json: cannot encode time: year outside of range [0,9999]");
    w.null();
    w.endArray();
    EXPECT_EQ(out, "[null]");
  }
}

TEST(JsonWriter, WritesPaddedStandardBase64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* json;
  };
  // Empty input still gives a quoted string, not null. Five 0xff bytes are 40 bits: six full
  // groups of six give six slashes, the last four bits padded with zeros are 60, which is '8', and
  // one '=' fills the quartet.
  const Case cases[] = {
      {{}, R"("")"},
      {{0}, R"("AA==")"},
      {{0, 1}, R"("AAE=")"},
      {{1, 2, 3}, R"("AQID")"},
      {{1, 2, 3, 4}, R"("AQIDBA==")"},
      {{0xfb, 0xff}, R"("+/8=")"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, R"("//////8=")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    json::Writer w(out);
    w.base64(c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

// Covers the places where a comma is easily lost or doubled: after an empty container, between a
// closed container and its next sibling, and after a key, where the value must follow the colon
// directly.
TEST(JsonWriter, PlacesCommasInNestedContainers) {
  std::string out = "prefix:";  // appends, never clears
  json::Writer w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.endArray();
  w.key("b");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.boolean(true);
  w.boolean(false);
  w.endArray();
  w.null();
  w.endArray();
  w.key("c");
  w.beginObject();
  w.key("d");
  w.string("e");
  w.key("f");
  w.base64(std::vector<std::uint8_t>{1});
  w.endObject();
  w.key("g");
  w.unsignedInteger(7);
  w.endObject();
  EXPECT_EQ(out, R"(prefix:{"a":[],"b":[1,{},[true,false],null],"c":{"d":"e","f":"AQ=="},"g":7})");
}

}  // namespace
