/*
 * Checks how MessagePack bytes decode into a free-form Value, covering scalars, containers,
 * timestamps, other extensions and repeated map keys. Each test hands a table of named payloads to
 * runCases, which decodes every payload through decodeValue and compares the result with the
 * expected Value or expected failure. Payloads come from raw bytes plus be() where the exact
 * encoding matters, and from Pack where any ordinary encoding will do. The repeated-key table
 * wraps two encoded values in one outer map, so the second is decoded over what the first left
 * behind.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "msgpack/decoder.h"
#include "msgpack/value.h"
#include "test_bytes.h"

namespace msgpack {
namespace {

using testbytes::fixstr;
using testbytes::Pack;
using testbytes::raw;
using List = Value::List;
using Map = Value::Map;

// Reads a single value and does not check whether bytes remain after it, so a row cannot rely on
// trailing bytes being rejected.
std::optional<Value> decodeValue(std::string_view bytes) {
  Decoder d(bytes);
  // Starts out absent, which puts no limit on the kind that can be read; a Value that already
  // holds something does, as the repeated-key table shows.
  Value v;
  if (!d.readValue(v)) return std::nullopt;
  return v;
}

// Big-endian bytes of v, highest first: be(10, 4) shifts by 24, 16, 8 and 0 and gives 00 00 00 0a.
// Bits above the given width are dropped.
std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  // Value() is not the same as nullopt: it expects a successful decode whose result is absent, as
  // for nil.
  std::optional<Value> want;  // nullopt: fails
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeValue(c.bytes);
    // A mismatch here returns from runCases, so the later rows of that table are not run. Past
    // this line, an engaged v means that want is engaged too and can be dereferenced.
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      // Compares the kind held, so that a signed 5 in place of an unsigned 5 is caught whatever
      // operator== makes of the two.
      EXPECT_EQ(v->asVariant().index(), c.want->asVariant().index());
      EXPECT_EQ(*v, *c.want);
    }
  }
}

// The encoding picks the kind, not the number: 0x05 gives a signed 5, while 0xcc 0x05 gives an
// unsigned 5. A float 32 becomes a double with its rounding kept, so 0.1f is expected as
// 0.10000000149011612.
TEST(FreeFormValueTest, ScalarsKeepTheirEncodedKind) {
  runCases({
      {"nil is absent", raw({0xc0}), Value()},
      {"true", raw({0xc3}), Value(true)},
      {"positive fixint is signed", raw({0x05}), Value(std::int64_t{5})},
      {"uint 8 is unsigned", raw({0xcc, 0x05}), Value(std::uint64_t{5})},
      {"negative fixint", raw({0xf0}), Value(std::int64_t{-16})},
      {"int 64", raw({0xd3}) + be(0x8000000000000000ULL, 8), Value(std::numeric_limits<std::int64_t>::min())},
      {"uint 64 max", raw({0xcf}) + be(~0ULL, 8), Value(std::numeric_limits<std::uint64_t>::max())},
      {"float 32 widened", raw({0xca}) + be(std::bit_cast<std::uint32_t>(0.1f), 4), Value(0.10000000149011612)},
      {"float 64", raw({0xcb}) + be(std::bit_cast<std::uint64_t>(-2.5), 8), Value(-2.5)},
      {"str", fixstr("hi"), Value(std::string("hi"))},
      {"bin is text", raw({0xc4, 0x02, 0x00, 0xfe}), Value(raw({0x00, 0xfe}))},
      {"never used", raw({0xc1}), std::nullopt},
  });
}

// In the key-rule row the three keys are the text "b", nil, which becomes the empty key, and an
// array of the integers 'a' and 'c', which becomes "ac". Integers and maps are refused as keys,
// and one bad element fails the whole container.
TEST(FreeFormValueTest, Containers) {
  runCases({
      {"empty array is an empty list", raw({0x90}), Value(List{})},
      {"array", Pack().array(3).v(1).v("a").nil().bytes(),
       Value(List{Value(std::int64_t{1}), Value(std::string("a")), Value()})},
      {"empty map", raw({0x80}), Value(Map{})},
      {"map keys by the key rule", raw({0x83, 0xa1, 'b', 0x01, 0xc0, 0x02, 0x92, 'a', 'c', 0x03}),
       Value(Map{{"b", Value(std::int64_t{1})}, {"", Value(std::int64_t{2})}, {"ac", Value(std::int64_t{3})}})},
      {"nested", Pack().map(1).v("k").array(1).map(1).v("x").v(true).bytes(),
       Value(Map{{"k", Value(List{Value(Map{{"x", Value(true)}})})}})},
      {"map with an integer key", raw({0x81, 0x01, 0x02}), std::nullopt},
      {"map with a map key", raw({0x81, 0x80, 0x02}), std::nullopt},
      {"bad element", raw({0x92, 0x01, 0xc1}), std::nullopt},
  });
}

util::TimePoint at(std::int64_t s, std::uint32_t ns) { return util::TimePoint{s, ns}; }

// Type byte 0xff is -1, the timestamp, and takes only 4, 8 or 12 bytes of data. The 8-byte form
// packs nanoseconds above 34 bits of seconds; the 12-byte form has 4 bytes of nanoseconds, then
// signed seconds. Nanoseconds of a second or more carry over: 4000000001 ns with 7 s gives 11 s
// and 1 ns. Other types keep their data, and zero bytes of it are expected as nullopt, not as an
// empty vector.
TEST(FreeFormValueTest, TimestampsAndOtherExtensions) {
  const std::uint64_t nanos30 = (1ULL << 30) - 1;  // 1,073,741,823 ns: carries one second
  runCases({
      {"32-bit", raw({0xd6, 0xff}) + be(0xffffffffULL, 4), Value(at(4294967295LL, 0))},
      {"64-bit", raw({0xd7, 0xff}) + be((500000000ULL << 34) | 1, 8), Value(at(1, 500000000))},
      {"64-bit nanosecond carry", raw({0xd7, 0xff}) + be((nanos30 << 34) | 10, 8), Value(at(11, 73741823))},
      {"96-bit negative", raw({0xc7, 12, 0xff}) + be(5, 4) + be(static_cast<std::uint64_t>(-2), 8),
       Value(at(-2, 5))},
      {"96-bit nanosecond carry", raw({0xc7, 12, 0xff}) + be(4000000001ULL, 4) + be(7, 8), Value(at(11, 1))},
      {"type -1 with 1 byte", raw({0xd4, 0xff, 0x00}), std::nullopt},
      {"type -1 with 16 bytes", raw({0xd8, 0xff}) + std::string(16, '\0'), std::nullopt},
      {"type -1 with no bytes", raw({0xc7, 0x00, 0xff}), std::nullopt},
      {"type 5", raw({0xc7, 0x03, 0x05, 1, 2, 3}),
       Value(Extension{5, std::vector<std::uint8_t>{1, 2, 3}, {}})},
      {"type -2 reads as 254", raw({0xd4, 0xfe, 0x09}), Value(Extension{254, std::vector<std::uint8_t>{9}, {}})},
      {"no data is absent", raw({0xc7, 0x00, 0x05}), Value(Extension{5, std::nullopt, {}})},
  });
}

// Two one-entry maps under the same key of an outer map: {"k": first, "k": second}.
std::string repeated(std::string_view first, std::string_view second) {
  // The header counts two entries although the keys are equal. Each argument must be exactly one
  // complete encoded value, or the second key would be read as part of the first value.
  return raw({0x82}) + fixstr("k") + std::string(first) + fixstr("k") + std::string(second);
}

// The expected outer map has one entry, because both occurrences of "k" land in the same slot.
Value under(Value v) { return Value(Map{{"k", std::move(v)}}); }

// The kind already held decides what may follow. A number converts to it if it can: 3.0f over a
// signed 5 gives a signed 3, 4 over 0.5 gives 4.0, but -1 over an unsigned 5 fails. Maps merge,
// lists are refilled index by index and take the new length, and nil clears the slot so that any
// kind may come next.
TEST(FreeFormValueTest, RepeatedKeyDecodesOverTheEarlierValue) {
  const std::string ts1 = raw({0xd6, 0xff}) + be(1, 4);
  const std::string ts2 = raw({0xd6, 0xff}) + be(2, 4);
  runCases({
      {"maps merge entry by entry", repeated(Pack().map(2).v("a").v(1).v("m").map(1).v("x").v(1).bytes(),
                                             Pack().map(2).v("b").v(2).v("m").map(1).v("y").v(2).bytes()),
       under(Map{{"a", Value(std::int64_t{1})},
                 {"b", Value(std::int64_t{2})},
                 {"m", Value(Map{{"x", Value(std::int64_t{1})}, {"y", Value(std::int64_t{2})}})}})},
      {"later nil makes the entry absent", repeated(raw({0x05}), raw({0xc0})), under(Value())},
      {"after nil any kind", repeated(raw({0xc0}), fixstr("t")), under(Value(std::string("t")))},
      {"text after a number fails", repeated(raw({0x05}), fixstr("t")), std::nullopt},
      {"number after a text fails", repeated(fixstr("t"), raw({0x05})), std::nullopt},
      {"uint 8 over signed stays signed", repeated(raw({0x05}), raw({0xcc, 0x07})), under(Value(std::int64_t{7}))},
      {"whole float over signed", repeated(raw({0x05}), raw({0xca}) + be(std::bit_cast<std::uint32_t>(3.0f), 4)),
       under(Value(std::int64_t{3}))},
      {"negative over unsigned fails", repeated(raw({0xcc, 0x05}), raw({0xff})), std::nullopt},
      {"integer over double", repeated(raw({0xcb}) + be(std::bit_cast<std::uint64_t>(0.5), 8), raw({0x04})),
       under(Value(4.0))},
      {"fixint 1 over bool", repeated(raw({0xc2}), raw({0x01})), under(Value(true))},
      {"bin over text", repeated(fixstr("a"), raw({0xc4, 0x01, 'b'})), under(Value(std::string("b")))},
      {"list refilled and shortened", repeated(Pack().array(3).v(1).v(2).v(3).bytes(), Pack().array(1).v(9).bytes()),
       under(Value(List{Value(std::int64_t{9})}))},
      {"list refilled element by element",
       repeated(Pack().array(1).map(1).v("x").v(1).bytes(), Pack().array(2).map(1).v("y").v(2).v(3).bytes()),
       under(Value(List{Value(Map{{"x", Value(std::int64_t{1})}, {"y", Value(std::int64_t{2})}}),
                        Value(std::int64_t{3})}))},
      {"list element of another kind fails", repeated(Pack().array(1).v("a").bytes(), Pack().array(1).v(1).bytes()),
       std::nullopt},
      {"map over list fails", repeated(raw({0x90}), raw({0x80})), std::nullopt},
      {"list over map fails", repeated(raw({0x80}), raw({0x90})), std::nullopt},
      {"timestamp replaces timestamp", repeated(ts1, ts2), under(Value(at(2, 0)))},
      {"extension over timestamp fails", repeated(ts1, raw({0xd4, 0x01, 0x00})), std::nullopt},
      {"extension replaces extension", repeated(raw({0xd4, 0x01, 0x00}), raw({0xc7, 0x00, 0x02})),
       under(Value(Extension{2, std::nullopt, {}}))},
  });
}

}  // namespace
}  // namespace msgpack
