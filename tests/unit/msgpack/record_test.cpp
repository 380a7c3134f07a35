/*
 * Decodes hand-encoded MessagePack payloads into the Sample record and mostly compares the whole
 * result, so a case also proves that fields it does not name keep their initial values.
 * recordLayout ties wire keys to members; the keys serve a map payload and their order serves an
 * array payload. decode gives nullopt when a field, key or nesting level breaks a rule, and the
 * table tests expect that where a case has no wanted value. The byte helpers fix the exact
 * encoding of a number, since several rules depend on the encoding and not just the value.
 */
#include "msgpack/record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace recordtest {

using msgpack::Value;
using testbytes::fixstr;
using testbytes::Pack;
using testbytes::raw;

struct Inner {
  std::string Name;
  std::int64_t N = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The pointer is not read: its type selects the overload. Wire keys are spelled apart from the
// members, name for Name, and the tuple order is the element order of an array payload.
constexpr auto recordLayout(const Inner*) {
  return std::tuple{msgpack::field("name", &Inner::Name), msgpack::field("n", &Inner::N)};
}

// One field of every supported type.
struct Sample {
  std::string Text;
  std::int64_t I64 = 0;
  std::uint32_t U32 = 0;
  double F64 = 0;
  bool B = false;
  // Optional so that absent and empty stay apart: nil gives nullopt, an empty array or map gives
  // an empty vector.
  std::optional<std::vector<Inner>> List;
  // Free-form, so the nesting tests can put arrays and maps of their choice below it.
  Value Any;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto recordLayout(const Sample*) {
  return std::tuple{msgpack::field("text", &Sample::Text), msgpack::field("i64", &Sample::I64),
                    msgpack::field("u32", &Sample::U32),   msgpack::field("f64", &Sample::F64),
                    msgpack::field("b", &Sample::B),       msgpack::field("list", &Sample::List),
                    msgpack::field("any", &Sample::Any)};
}

std::optional<Sample> decode(std::string_view payload) { return msgpack::decodeRecord<Sample>(payload); }

// Writes the low width bytes of v, highest first, as MessagePack requires: be(0x1234, 2) gives 12
// 34.
std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}
// The bit pattern is copied, not the number converted, so NaN, the infinities and -0.0 reach the
// payload unchanged.
std::string f32(float v) { return raw({0xca}) + be(std::bit_cast<std::uint32_t>(v), 4); }
std::string f64(double v) { return raw({0xcb}) + be(std::bit_cast<std::uint64_t>(v), 8); }
std::string u64(std::uint64_t v) { return raw({0xcf}) + be(v, 8); }
// The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
std::string i64(std::int64_t v) { return raw({0xd3}) + be(static_cast<std::uint64_t>(v), 8); }

// A one-entry map {key: value} with the value already encoded.
std::string entry(std::string_view key, std::string_view value) { return raw({0x81}) + fixstr(key) + std::string(value); }

template <typename F>
Sample sample(F set) {
  // Starts from the initial values, so set names just the fields that a payload should change.
  Sample s;
  set(s);
  return s;
}

TEST(RecordTest, NilAndEmptyMapGiveInitialValues) {
  // nil, an empty fixmap, an empty fixarray and an empty map 16 all mean a record with nothing
  // set.
  for (const std::string& payload : {raw({0xc0}), raw({0x80}), raw({0x90}), raw({0xde, 0, 0})}) {
    auto s = decode(payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Sample{});
  }
}

TEST(RecordTest, AnythingButMapArrayOrNilFails) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},        {"text", fixstr("x")}, {"int", raw({0x05})},      {"bool", raw({0xc3})},
      {"float", f64(1.0)},  {"bin", raw({0xc4, 0})}, {"ext", raw({0xd4, 1, 0})}, {"never used", raw({0xc1})},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode(payload));
  }
}

// Keys match by exact bytes, so Text and TEXT are skipped and cannot overwrite hello.
TEST(RecordTest, MapFillsFieldsByWireKeyOnly) {
  const std::string payload = Pack()
                                  .map(6)
                                  .v("text")
                                  .v("hello")
                                  .v("Text")  // the member's name is just another unknown key
                                  .v("wrong")
                                  .v("TEXT")
                                  .v("wrong")
                                  .v("i64")
                                  .v(-7)
                                  .v("b")
                                  .v(true)
                                  .v("u32")
                                  .v(9)
                                  .bytes();
  auto s = decode(payload);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, sample([](Sample& s) {
              s.Text = "hello";
              s.I64 = -7;
              s.B = true;
              s.U32 = 9;
            }));
}

TEST(RecordTest, UnknownKeysAreSkippedWhole) {
  // Values of unknown keys nest maps and lists holding things that would be
  // wrong for any field; the fields around them still decode.
  const std::string payload = Pack()
                                  .map(4)
                                  .v("text")
                                  .v("a")
                                  .v("extra")
                                  .map(2)
                                  .v("text")
                                  .v(1.5)
                                  .v("deep")
                                  .array(3)
                                  .array(1)
                                  .map(1)
                                  .v(5)  // a key that the key rule would refuse
                                  .v(true)
                                  .ext(3, "xyz")
                                  .bin("b")
                                  .v("other")
                                  .array(0)
                                  .v("i64")
                                  .v(3)
                                  .bytes();
  auto s = decode(payload);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "a");
  EXPECT_EQ(s->I64, 3);
}

TEST(RecordTest, ArrayFillsFieldsInDeclarationOrder) {
  // Nine elements for seven fields: the last two, a text and an empty map, are skipped.
  auto full = decode(Pack().array(9).v("t").v(-1).v(2).v(0.5).v(true).array(0).v(7).v("extra").map(0).bytes());
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, sample([](Sample& s) {
              s.Text = "t";
              s.I64 = -1;
              s.U32 = 2;
              s.F64 = 0.5;
              s.B = true;
              s.List.emplace();
              s.Any = std::int64_t{7};
            }));

  auto shorter = decode(Pack().array(2).v("t").v(4).bytes());
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, sample([](Sample& s) {
              s.Text = "t";
              s.I64 = 4;
            }));
}

TEST(RecordTest, IgnoresBytesAfterTheFirstValueButNotTruncation) {
  const std::string payload = entry("text", fixstr("x"));
  // The trailing 0xc1 would be an error if it were read, so decoding must stop after the first
  // value.
  auto s = decode(payload + raw({0xc1, 0xff, 0x93}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "x");
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode(std::string_view(payload).substr(0, n)));
  }
  EXPECT_FALSE(decode(raw({0x82}) + fixstr("text") + fixstr("x")));  // second entry missing
  EXPECT_FALSE(decode(raw({0x93, 0xa1, 'a', 0x01})));                 // third element missing
}

// A key may be text, bin, nil or an array whose elements are whole numbers from 0 to 255; the
// other kinds tried here fail the payload. A nil or unmatched key is accepted and its value is
// skipped.
TEST(RecordTest, KeyRule) {
  const std::string value = fixstr("v");
  struct Case {
    const char* name;
    std::string key;  // encoded
    // An empty string here means that the payload decodes but the key matched no field.
    std::optional<std::string> text;  // nullopt: the payload fails
  };
  // The byte array case mixes encodings: fixint t, uint 8 e, int 8 x and the double 116.0, which
  // is t again, together spell text.
  const std::vector<Case> cases = {
      {"fixstr", fixstr("text"), "v"},
      {"str 8", raw({0xd9, 4}) + "text", "v"},
      {"bin 8", raw({0xc4, 4}) + "text", "v"},
      {"nil names no field", raw({0xc0}), ""},
      {"array of bytes", raw({0x94, 't', 0xcc, 'e', 0xd0, 'x', 0xcb}) + be(std::bit_cast<std::uint64_t>(116.0), 8), "v"},
      {"array of other bytes", raw({0x91, 'q'}), ""},
      {"empty array is the empty key", raw({0x90}), ""},
      {"array element 256", raw({0x91, 0xcd, 0x01, 0x00}), std::nullopt},
      {"array element negative", raw({0x91, 0xff}), std::nullopt},
      {"array element fraction", raw({0x91}) + f64(116.5), std::nullopt},
      {"array element text", raw({0x91, 0xa1, 't'}), std::nullopt},
      {"integer", raw({0x01}), std::nullopt},
      {"float", f32(1), std::nullopt},
      {"bool", raw({0xc3}), std::nullopt},
      {"map", raw({0x80}), std::nullopt},
      {"extension", raw({0xd4, 1, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode(raw({0x81}) + c.key + value);
    // Compared first, so that neither optional is read while empty.
    ASSERT_EQ(s.has_value(), c.text.has_value());
    if (s) {
      EXPECT_EQ(s->Text, *c.text);
    }
  }
}

struct FieldCase {
  const char* name;
  const char* key;
  std::string value;  // encoded
  std::optional<Sample> want;  // nullopt: the payload fails
};

// Wraps each value in a one-entry map and compares the full Sample, so a value that leaks into
// another field fails as well.
void runFieldCases(const std::vector<FieldCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode(entry(c.key, c.value));
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(*s, *c.want);
    }
  }
}

// The one-field builders capture v by reference, which holds because sample runs the lambda before
// it returns.
Sample text(std::string v) {
  return sample([&](Sample& s) { s.Text = std::move(v); });
}
Sample int64(std::int64_t v) {
  return sample([&](Sample& s) { s.I64 = v; });
}
Sample uint32(std::uint32_t v) {
  return sample([&](Sample& s) { s.U32 = v; });
}
Sample float64(double v) {
  return sample([&](Sample& s) { s.F64 = v; });
}
Sample boolean(bool v) {
  return sample([&](Sample& s) { s.B = v; });
}

// Bytes are kept as they come, valid UTF-8 or not. An array of numbers counts as text too: 0x61,
// 255, 0x63 and 100.0 give a, 0xff, c and d. A number outside an array is refused, not turned into
// digits.
TEST(RecordTest, TextField) {
  const std::string big(70000, 'z');
  runFieldCases({
      {"nil", "text", raw({0xc0}), Sample{}},
      {"fixstr", "text", fixstr("abc"), text("abc")},
      {"str 16", "text", raw({0xda, 0x00, 0x02}) + "ab", text("ab")},
      {"str 32", "text", raw({0xdb, 0x00, 0x01, 0x11, 0x70}) + big, text(big)},
      {"bin 32", "text", raw({0xc6, 0, 0, 0, 2, 0x00, 0xff}), text(raw({0x00, 0xff}))},
      {"invalid UTF-8 kept", "text", raw({0xa3, 0xc3, 0x28, 0xff}), text(raw({0xc3, 0x28, 0xff}))},
      {"array of bytes", "text", raw({0x94, 'a', 0xcc, 0xff, 0xd1, 0x00, 'c'}) + f32(100.0f), text("a\xff" "cd")},
      {"array element 256", "text", raw({0x91, 0xcd, 0x01, 0x00}), std::nullopt},
      {"array element negative", "text", raw({0x91, 0xd0, 0xff}), std::nullopt},
      {"array element nested", "text", raw({0x91, 0x90}), std::nullopt},
      {"integer", "text", raw({0x05}), std::nullopt},
      {"bool", "text", raw({0xc2}), std::nullopt},
      {"map", "text", raw({0x80}), std::nullopt},
  });
}

// A uint 64 is taken over bit for bit, so all bits set gives -1 and 2^63 gives the smallest value.
// Floats have to be whole and in range: -2^63 fits, while 2^63 is one past the largest value and
// fails. NaN and the infinities fail too, and -0.0 counts as 0.
TEST(RecordTest, SignedIntegerField) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  runFieldCases({
      {"positive fixint", "i64", raw({0x7f}), int64(127)},
      {"negative fixint", "i64", raw({0xff}), int64(-1)},
      {"int 16", "i64", raw({0xd1, 0x80, 0x00}), int64(-32768)},
      {"int 64 min", "i64", i64(std::numeric_limits<std::int64_t>::min()), int64(std::numeric_limits<std::int64_t>::min())},
      {"uint 32 max", "i64", raw({0xce, 0xff, 0xff, 0xff, 0xff}), int64(4294967295)},
      {"uint 64 all bits set", "i64", u64(~0ULL), int64(-1)},
      {"uint 64 2^63", "i64", u64(1ULL << 63), int64(std::numeric_limits<std::int64_t>::min())},
      {"float 42.0", "i64", f64(42.0), int64(42)},
      {"float 0.0", "i64", f64(0.0), int64(0)},
      {"float -0.0", "i64", f64(-0.0), int64(0)},
      {"float 32 -3.0", "i64", f32(-3.0f), int64(-3)},
      {"float -2^63", "i64", f64(-9223372036854775808.0), int64(std::numeric_limits<std::int64_t>::min())},
      {"float 42.5", "i64", f64(42.5), std::nullopt},
      {"float NaN", "i64", f64(nan), std::nullopt},
      {"float +Inf", "i64", f64(inf), std::nullopt},
      {"float -Inf", "i64", f32(-std::numeric_limits<float>::infinity()), std::nullopt},
      {"float 2^63 out of range", "i64", f64(9223372036854775808.0), std::nullopt},
      {"nil", "i64", raw({0xc0}), Sample{}},
      {"text", "i64", fixstr("1"), std::nullopt},
      {"bool", "i64", raw({0xc3}), std::nullopt},
  });
}

// Unlike the signed field, this one refuses what does not fit instead of wrapping: 2^32 and -1
// fail in each integer and float encoding tried. Signedness on the wire does not matter, so 70000
// sent as int 64 is accepted.
TEST(RecordTest, UnsignedIntegerField) {
  runFieldCases({
      {"positive fixint", "u32", raw({0x05}), uint32(5)},
      {"uint 32 max", "u32", raw({0xce, 0xff, 0xff, 0xff, 0xff}), uint32(4294967295U)},
      {"uint 64 2^32-1", "u32", u64(4294967295ULL), uint32(4294967295U)},
      {"uint 64 2^32", "u32", u64(4294967296ULL), std::nullopt},
      {"int 64 positive", "u32", i64(70000), uint32(70000)},
      {"int 8 zero", "u32", raw({0xd0, 0x00}), uint32(0)},
      {"int 64 2^32", "u32", i64(4294967296LL), std::nullopt},
      {"negative fixint -1", "u32", raw({0xff}), std::nullopt},
      {"int 32 -1", "u32", raw({0xd2, 0xff, 0xff, 0xff, 0xff}), std::nullopt},
      {"float 4294967295.0", "u32", f64(4294967295.0), uint32(4294967295U)},
      {"float -0.0", "u32", f64(-0.0), uint32(0)},
      {"float 4294967296.0", "u32", f64(4294967296.0), std::nullopt},
      {"float -1.0", "u32", f32(-1.0f), std::nullopt},
      {"float 1.5", "u32", f64(1.5), std::nullopt},
      {"float NaN", "u32", f64(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"bool", "u32", raw({0xc2}), std::nullopt},
  });
}

// A uint 64 is read as signed first, so all bits set becomes -1.0. Above 2^53 not every integer
// has a double: 2^53 + 1 lies midway and rounds to the even neighbour, 2^53. A float 32 keeps its
// own value, 0.10000000149011612, rather than becoming 0.1.
TEST(RecordTest, DoubleField) {
  runFieldCases({
      {"float 64", "f64", f64(2.5), float64(2.5)},
      {"float 32 widened exactly", "f64", f32(0.1f), float64(0.10000000149011612)},
      {"positive fixint", "f64", raw({0x05}), float64(5.0)},
      {"int 64 min", "f64", i64(std::numeric_limits<std::int64_t>::min()), float64(-9223372036854775808.0)},
      {"uint 64 read as signed", "f64", u64(~0ULL), float64(-1.0)},
      {"int 64 rounds to nearest", "f64", i64((1LL << 53) + 1), float64(9007199254740992.0)},
      {"nil", "f64", raw({0xc0}), Sample{}},
      {"text", "f64", fixstr("1"), std::nullopt},
      {"bool", "f64", raw({0xc3}), std::nullopt},
  });
}

// Besides the two bool bytes, just the fixints 0 and 1 give a value. Here the encoding matters:
// 0xcc 0x01 also holds 1 but fails.
TEST(RecordTest, BoolField) {
  runFieldCases({
      {"true", "b", raw({0xc3}), boolean(true)},
      {"false", "b", raw({0xc2}), boolean(false)},
      {"fixint 1", "b", raw({0x01}), boolean(true)},
      {"fixint 0", "b", raw({0x00}), boolean(false)},
      {"fixint 2", "b", raw({0x02}), std::nullopt},
      {"uint 8 holding 1", "b", raw({0xcc, 0x01}), std::nullopt},
      {"negative fixint", "b", raw({0xff}), std::nullopt},
      {"text true", "b", fixstr("true"), std::nullopt},
      {"nil", "b", raw({0xc0}), Sample{}},
  });
}

// Sets the optional even for an empty vector, so list({}) expects a present, empty list.
Sample list(std::vector<Inner> v) {
  return sample([&](Sample& s) { s.List = std::move(v); });
}

// A map in place of the array is read as a flat run of values, key then value, so one entry gives
// two records. Its keys must then be records themselves, which is why a text key fails. A nil
// element gives a default Inner.
TEST(RecordTest, ListOfRecordsField) {
  const std::string innerMap = Pack().map(2).v("name").v("a").v("n").v(1).bytes();
  const std::string innerArray = Pack().array(2).v("b").v(2).bytes();
  runFieldCases({
      {"nil is absent", "list", raw({0xc0}), Sample{}},
      {"empty array is present", "list", raw({0x90}), list({})},
      {"empty map is present", "list", raw({0x80}), list({})},
      {"array of map, nil and array forms", "list", raw({0x93}) + innerMap + raw({0xc0}) + innerArray,
       list({{"a", 1}, {}, {"b", 2}})},
      {"map entry gives key and value", "list", raw({0x81}) + innerMap + innerArray, list({{"a", 1}, {"b", 2}})},
      {"map with a text key", "list", raw({0x81}) + fixstr("k") + innerMap, std::nullopt},
      {"element that is no record", "list", raw({0x92}) + innerMap + raw({0x05}), std::nullopt},
      {"element with a bad field", "list", raw({0x91}) + entry("n", fixstr("x")), std::nullopt},
      {"text", "list", fixstr("x"), std::nullopt},
  });
}

// A repeated key decodes into what the earlier value left behind. For records in a list this
// merges: {a, 1} followed by an element holding just n = 2 gives {a, 2}. The list takes the later
// length, and nil resets the field or element it lands on.
TEST(RecordTest, RepeatedKeyDecodesOverTheEarlierValue) {
  const std::string a1 = Pack().map(2).v("name").v("a").v("n").v(1).bytes();
  const std::string b = Pack().map(1).v("name").v("b").bytes();
  const std::string n2 = Pack().map(1).v("n").v(2).bytes();
  struct Case {
    const char* name;
    std::string entries;  // encoded key/value pairs
    // Counts pairs, not distinct keys: three keys given twice make 6.
    std::uint32_t count;
    std::optional<Sample> want;
  };
  const std::vector<Case> cases = {
      {"scalars take the later value",
       Pack().v("text").v("x").v("i64").v(1).v("b").v(true).v("text").v("y").v("i64").v(2).v("b").v(false).bytes(), 6,
       sample([](Sample& s) {
         // B is not set here because its later value, false, is also its initial one.
         s.Text = "y";
         s.I64 = 2;
       })},
      {"later nil resets a scalar", Pack().v("u32").v(5).v("u32").nil().bytes(), 2, Sample{}},
      {"shorter list refills the first element and drops the rest",
       Pack().v("list").array(2).append(a1).append(b).v("list").array(1).append(n2).bytes(), 2,
       list({{"a", 2}})},
      {"longer list keeps earlier elements under the new ones",
       Pack().v("list").array(1).append(a1).v("list").array(2).append(b).append(n2).bytes(), 2,
       list({{"b", 1}, {"", 2}})},
      {"nil element resets an earlier element", Pack().v("list").array(1).append(a1).v("list").array(1).nil().bytes(), 2,
       list({{}})},
      {"later nil makes the list absent", Pack().v("list").array(1).append(a1).v("list").nil().bytes(), 2, Sample{}},
      {"later empty list", Pack().v("list").array(1).append(a1).v("list").array(0).bytes(), 2, list({})},
      {"later value of another kind fails", Pack().v("text").v("x").v("text").v(1).bytes(), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode(Pack().map(c.count).append(c.entries).bytes());
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(*s, *c.want);
    }
  }
}

// {"any": <level> x n, then tail}: n containers of one element below the record.
std::string nested(int n, const std::string& level, const std::string& tail = raw({0xc0})) {
  // A map level holds its header and a key, so whatever is appended next becomes that key's value;
  // tail fills the innermost place.
  std::string payload = raw({0x81}) + fixstr("any");
  for (int k = 0; k < n; ++k) payload += level;
  return payload + tail;
}

// Counts one-element lists from the outside in and stops at the first value that is something
// else, so an empty list adds 0.
int listDepth(const Value& v) {
  const auto* l = std::get_if<Value::List>(&v.asVariant());
  return l && l->size() == 1 ? 1 + listDepth(l->front()) : 0;
}

TEST(RecordTest, NestingLimitCountsTheRecordItself) {
  // The record's map is level 1, so 1,022 levels fit below it and 1,023 do not.
  const std::vector<std::pair<const char*, std::string>> levels = {
      {"fixarray", raw({0x91})},
      {"array 16", raw({0xdc, 0x00, 0x01})},
      {"fixmap", raw({0x81, 0xa1, 'k'})},
      {"map 32", raw({0xdf, 0, 0, 0, 1, 0xc0})},
  };
  for (const auto& [name, level] : levels) {
    SCOPED_TRACE(name);
    auto s = decode(nested(1022, level));
    ASSERT_TRUE(s);
    // listDepth counts lists alone, so the two map forms, recognised by their first byte, are
    // checked for success only.
    if (level[0] != '\x81' && level[0] != '\xdf') {
      EXPECT_EQ(listDepth(s->Any), 1022);
    }
    EXPECT_FALSE(decode(nested(1023, level)));
  }
  const std::string map = raw({0x81, 0xa1, 'k'});
  // An empty container opens a level too.
  EXPECT_TRUE(decode(nested(1021, map, raw({0x90}))));
  // The record, 1022 maps and the empty array make 1024 levels, one more than the 1023 allowed.
  EXPECT_FALSE(decode(nested(1022, map, raw({0x90}))));
  // So does a key written as an array of bytes.
  EXPECT_TRUE(decode(nested(1021, map, raw({0x81, 0xa1, 'k', 0xc0}))));
  // The record, 1021 maps, the inner map and its key array make 1024 levels. With the key as a
  // fixstr, the case above stays at 1023.
  EXPECT_FALSE(decode(nested(1021, map, raw({0x81, 0x91, 'k', 0xc0}))));
  // And the containers of a list of records and its elements.
  EXPECT_TRUE(decode(raw({0x81}) + fixstr("list") + raw({0x91, 0x81}) + fixstr("name") + raw({0x91, 'x'})));
}

// A value under an unknown key is skipped rather than built, so 100000 nested arrays pass, and the
// i64 entry after them must still be found.
TEST(RecordTest, SkippedValuesHaveNoNestingLimit) {
  std::string payload = raw({0x82}) + fixstr("ignored");
  for (int k = 0; k < 100000; ++k) payload += raw({0x91});
  payload += raw({0xc0}) + fixstr("i64") + raw({0x09});
  auto s = decode(payload);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->I64, 9);
}

}  // namespace recordtest
