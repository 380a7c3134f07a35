/*
 * Compares strings from logging::toText and logging::appendJoined with the exact text a log line
 * must show. The record types here hold no printing code: a fieldsOf overload beside each one ties
 * its members in print order, while the free-form Value hands over its variant through asVariant.
 * Nested values follow the same rules as top-level ones, so a list inside a record or a map prints
 * as it would alone. Compile-time checks settle which types are accepted, and the runtime cases
 * settle how they look.
 */
#include "log/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

namespace textform_test {

// Five strings before one integer, so a default Disk prints as five empty fields and a zero, "{
// 0}", with five blanks in a row.
struct Disk {
  std::string Device;
  std::string Fstype;
  std::string Total;
  std::string Used;
  std::string Free;
  std::int64_t Percent = 0;
};
// The tuple order is the print order. std::tie holds references, so the result must not outlive
// the record it was made from.
auto fieldsOf(const Disk& d) { return std::tie(d.Device, d.Fstype, d.Total, d.Used, d.Free, d.Percent); }

struct WinDisks {
  std::string Agentid;
  // Absent and present but empty are different values here, yet both must print as [].
  std::optional<std::vector<Disk>> Disks;
};
auto fieldsOf(const WinDisks& r) { return std::tie(r.Agentid, r.Disks); }

struct Pair {
  std::string a;
  std::string b;
};
auto fieldsOf(const Pair& p) { return std::tie(p.a, p.b); }

struct Extension {
  std::uint64_t type = 0;
  std::optional<std::vector<std::uint8_t>> data;
  std::monostate value;
};
auto fieldsOf(const Extension& e) { return std::tie(e.type, e.data, e.value); }

// A free-form value shaped like the decoder's: shown through asVariant().
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                               std::vector<Value>, std::map<std::string, Value>, util::TimePoint, Extension>;
  // Leaves the variant on its first alternative, std::monostate, which prints as <nil>.
  Value() = default;
  // The constraint takes Value itself out of this template, so copying or moving a Value uses the
  // ordinary constructors instead of trying to store one Value inside another.
  template <class T>
    requires(!std::is_same_v<T, Value>)
  Value(T v) : v_(std::move(v)) {}  // NOLINT: test convenience
  const Variant& asVariant() const { return v_; }

 private:
  Variant v_;
};

enum class Colour { red };
struct NoFields {};

}  // namespace textform_test

namespace {

using logging::toText;
using namespace textform_test;

// Types without a text form are refused at compile time.
static_assert(logging::HasTextForm<int>);
static_assert(logging::HasTextForm<Disk>);
static_assert(logging::HasTextForm<Value>);
static_assert(logging::HasTextForm<std::vector<Disk>>);
static_assert(!logging::HasTextForm<Colour>);
static_assert(!logging::HasTextForm<NoFields>);
// Of the pointers tried in this file, const char* alone has a text form; these two would otherwise
// show an address or, through conversion, a bool.
static_assert(!logging::HasTextForm<int*>);
static_assert(!logging::HasTextForm<const void*>);
static_assert(!logging::HasTextForm<char32_t>);
static_assert(!logging::HasTextForm<std::wstring>);
static_assert(!logging::HasTextForm<std::map<int, int>>);

TEST(TextForm, Scalars) {
  // A typed variable, because a bare nullptr has its own type and is not a const char*.
  const char* nullText = nullptr;
  const char literal[] = "lit";
  EXPECT_EQ(toText(std::string("a b")), "a b");
  EXPECT_EQ(toText(std::string_view("view")), "view");
  EXPECT_EQ(toText("literal"), "literal");
  EXPECT_EQ(toText(literal), "lit");
  EXPECT_EQ(toText(static_cast<const char*>("ptr")), "ptr");
  EXPECT_EQ(toText(nullText), "<nil>");
  EXPECT_EQ(toText(util::Error("dial tcp: refused")), "dial tcp: refused");
  EXPECT_EQ(toText(util::Error()), "<nil>");
  EXPECT_EQ(toText(true), "true");
  EXPECT_EQ(toText(false), "false");
  EXPECT_EQ(toText('x'), "x");
  // std::uint8_t is in practice a character type, as signed char is, yet both must show as
  // numbers. Plain char shows as a character, like 'x' above.
  EXPECT_EQ(toText(std::uint8_t{200}), "200");
  EXPECT_EQ(toText(static_cast<signed char>(-5)), "-5");
  EXPECT_EQ(toText(std::int16_t{-32768}), "-32768");
  EXPECT_EQ(toText(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(toText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(toText(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(toText(std::monostate{}), "<nil>");
}

// Plain digits cover zero and magnitudes from 0.0001 up to but not including 1e6; finite values
// outside take an exponent of at least two digits. So 999999.5 stays plain while 1234567 becomes
// 1.234567e+06. Zero keeps its sign, and NaN and the infinities have fixed names.
TEST(TextForm, FloatsUseShortestDigitsAndExponentOutsideRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e6, "1.5e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00002, "2e-05"},
      {-2.5e-5, "-2.5e-05"},
      {0.10000000149011612, "0.10000000149011612"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(toText(value), expected);
  }
  // float keeps its own shortest digits, not those of the widened double.
  EXPECT_EQ(toText(0.1f), "0.1");
  EXPECT_EQ(toText(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(toText(3.4028235e38f), "3.4028235e+38");
}

// The two numbers are seconds since 1970 and nanoseconds. The fraction loses its trailing zeros,
// so 500000000 gives .5 and 1000 gives .000001, and a zero fraction drops the point too.
TEST(TextForm, TimePointsInUtc) {
  EXPECT_EQ(toText(util::TimePoint{1714551630, 123456789}), "2024-05-01 08:20:30.123456789 +0000 UTC");
  EXPECT_EQ(toText(util::TimePoint{1714551630, 500000000}), "2024-05-01 08:20:30.5 +0000 UTC");
  EXPECT_EQ(toText(util::TimePoint{1714551630, 1000}), "2024-05-01 08:20:30.000001 +0000 UTC");
  EXPECT_EQ(toText(util::TimePoint{0, 0}), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(toText(util::TimePoint{-1, 0}), "1969-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(toText(util::TimePoint{-62135596800, 0}), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(TextForm, RecordsShowFieldsInOrderAndKeepEmptySeparators) {
  EXPECT_EQ(toText(Pair{"a1b2", ""}), "{a1b2 }");
  EXPECT_EQ(toText(Pair{"", ""}), "{ }");
  EXPECT_EQ(toText(Disk{"C:", "NTFS", "100 GB", "", "40 GB", 60}), "{C: NTFS 100 GB  40 GB 60}");

  WinDisks absent{"abc", std::nullopt};
  WinDisks empty{"abc", std::vector<Disk>{}};
  WinDisks two{"abc", std::vector<Disk>{{"C:", "NTFS", "1", "2", "3", 4}, {}}};
  EXPECT_EQ(toText(absent), "{abc []}");
  EXPECT_EQ(toText(empty), "{abc []}");
  EXPECT_EQ(toText(two), "{abc [{C: NTFS 1 2 3 4} {     0}]}");
}

TEST(TextForm, ListsAndMaps) {
  EXPECT_EQ(toText(std::vector<int>{}), "[]");
  EXPECT_EQ(toText(std::vector<std::vector<int>>{{1, 2}, {}, {3}}), "[[1 2] [] [3]]");
  // Strings are not quoted, so a blank inside an element looks the same as a separator.
  EXPECT_EQ(toText(std::vector<std::string>{"a b", "", "c"}), "[a b  c]");
  EXPECT_EQ(toText(std::optional<std::vector<int>>{}), "[]");
  EXPECT_EQ(toText(std::optional<std::vector<int>>{std::vector<int>{7}}), "[7]");
  EXPECT_EQ(toText(std::optional<int>{}), "<nil>");
  EXPECT_EQ(toText(std::optional<int>{5}), "5");

  EXPECT_EQ(toText(std::map<std::string, int>{}), "map[]");
  // Keys sort by byte value, so B (0x42) comes before a (0x61).
  EXPECT_EQ(toText(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}}), "map[B:3 a:1 b:2]");
  // Byte order: 0xc3 (é) sorts after every ASCII key, also from an unordered map.
  std::unordered_map<std::string, std::vector<int>> unordered;
  for (const char* key : {"z", "\xc3\xa9", "a", "", "A", "aa"}) unordered[key] = {1};
  // The empty key sorts first and leaves just its colon.
  EXPECT_EQ(toText(unordered), "map[:[1] A:[1] a:[1] aa:[1] z:[1] \xc3\xa9:[1]]");
}

TEST(TextForm, FreeFormValuesShowTheHeldAlternative) {
  EXPECT_EQ(toText(Value{}), "<nil>");
  EXPECT_EQ(toText(Value{std::int64_t{-5}}), "-5");
  EXPECT_EQ(toText(Value{std::uint64_t{5}}), "5");
  EXPECT_EQ(toText(Value{2.5e-7}), "2.5e-07");
  EXPECT_EQ(toText(Value{std::string("x y")}), "x y");

  std::map<std::string, Value> inner{{"c", Value{true}}, {"a", Value{}}};
  std::vector<Value> list{Value{std::int64_t{1}}, Value{std::string("x")}, Value{}, Value{inner}};
  std::map<std::string, Value> outer{
      {"list", Value{list}},
      {"ext", Value{Extension{5, std::vector<std::uint8_t>{1, 2, 255}, {}}}},
      {"bare", Value{Extension{254, std::nullopt, {}}}},
      {"when", Value{util::TimePoint{1714551630, 0}}},
  };
  EXPECT_EQ(toText(Value{outer}),
            "map[bare:{254 [] <nil>} ext:{5 [1 2 255] <nil>} list:[1 x <nil> map[a:<nil> c:true]] "
            "when:2024-05-01 08:20:30 +0000 UTC]");
  EXPECT_EQ(toText(std::variant<int, std::string>{std::string("held")}), "held");
}

TEST(TextForm, JoinedSeparatesEveryValueWithOneBlank) {
  std::string out;
  // The empty string is still a value with a blank on either side, so two blanks stand between 42
  // and true.
  logging::appendJoined(out, "Hello", Pair{"id", "1.0"}, 42, "", true, std::vector<int>{1});
  EXPECT_EQ(out, "Hello {id 1.0} 42  true [1]");
  std::string none;
  logging::appendJoined(none);
  EXPECT_EQ(none, "");
}

}  // namespace
