/*
 * Feeds hand-built MessagePack bytes to Reader and checks the Item that next fills in. One table
 * of encoded values with expected Items serves two tests: complete input must decode exactly, and
 * cut input must fail. For an array or map, next reads just the header and leaves the elements to
 * later calls, while skip passes over a whole value with everything nested in it. Once a call
 * fails, the Reader stays failed.
 */
#include "msgpack/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace msgpack {
namespace {

using testbytes::raw;

struct FormatCase {
  const char* name;
  std::string bytes;
  Item want;  // kind and the members that kind uses
};

// This and the builders below set kind and the members it uses, so comparisons must look at those
// members alone.
Item of(Kind kind) {
  Item it;
  it.kind = kind;
  return it;
}
Item signedInt(std::int64_t v) {
  Item it = of(Kind::kInt);
  it.i = v;
  return it;
}
Item unsignedInt(std::uint64_t v) {
  Item it = of(Kind::kUint);
  it.u = v;
  return it;
}
Item floating(Kind kind, double v) {
  Item it = of(kind);
  it.f = v;
  return it;
}
// extType is signed, so the type byte 0xfe is -2.
Item bytesOf(Kind kind, std::string_view b, std::int8_t extType = 0) {
  Item it = of(kind);
  it.bytes = b;
  it.extType = extType;
  return it;
}
Item container(Kind kind, std::uint32_t n) {
  Item it = of(kind);
  it.length = n;
  return it;
}

// Sizes that suit the longer headers: 300 is 0x012c and takes a 16-bit length, 70000 is 0x00011170
// and needs 32 bits. As namespace constants they stay alive for Items that may view their
// characters.
const std::string kS300(300, 'x');
const std::string kS70k(70000, 'y');
const std::string kQ16(16, 'q');

// Multi-byte numbers and lengths are big-endian, so 0xcd 0x12 0x34 is 0x1234. Containers are
// followed by enough bytes for their element count, since a header promising more than the input
// can hold is refused.
std::vector<FormatCase> formatCases() {
  return {
      {"nil", raw({0xc0}), of(Kind::kNil)},
      {"positive fixint", raw({0x7f}), signedInt(127)},
      {"negative fixint", raw({0xe0}), signedInt(-32)},
      {"int 8", raw({0xd0, 0x80}), signedInt(-128)},
      {"int 16", raw({0xd1, 0x80, 0x00}), signedInt(-32768)},
      {"int 32", raw({0xd2, 0xff, 0xff, 0xff, 0xfe}), signedInt(-2)},
      {"int 64", raw({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), signedInt(std::numeric_limits<std::int64_t>::min())},
      {"uint 8", raw({0xcc, 0x05}), unsignedInt(5)},
      {"uint 16", raw({0xcd, 0x12, 0x34}), unsignedInt(0x1234)},
      {"uint 32", raw({0xce, 0xff, 0xff, 0xff, 0xff}), unsignedInt(0xffffffffULL)},
      {"uint 64", raw({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       unsignedInt(std::numeric_limits<std::uint64_t>::max())},
      {"float 32", raw({0xca, 0x3d, 0xcc, 0xcc, 0xcd}), floating(Kind::kFloat32, static_cast<double>(0.1f))},
      {"float 64", raw({0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}), floating(Kind::kFloat64, 0.1)},
      {"fixstr", raw({0xa2, 'h', 'i'}), bytesOf(Kind::kStr, "hi")},
      {"str 8", raw({0xd9, 0x01, 'a'}), bytesOf(Kind::kStr, "a")},
      {"str 16", raw({0xda, 0x01, 0x2c}) + kS300, bytesOf(Kind::kStr, kS300)},
      {"str 32", raw({0xdb, 0x00, 0x01, 0x11, 0x70}) + kS70k, bytesOf(Kind::kStr, kS70k)},
      {"bin 8", raw({0xc4, 0x02, 'a', 0xff}), bytesOf(Kind::kBin, "a\xff")},
      {"bin 16", raw({0xc5, 0x00, 0x01, 'z'}), bytesOf(Kind::kBin, "z")},
      {"bin 32", raw({0xc6, 0, 0, 0, 0}), bytesOf(Kind::kBin, "")},
      {"fixext 1", raw({0xd4, 0x05, 0x09}), bytesOf(Kind::kExt, "\x09", 5)},
      {"fixext 16", raw({0xd8, 0xfe}) + kQ16, bytesOf(Kind::kExt, kQ16, -2)},
      {"ext 8 empty", raw({0xc7, 0x00, 0x07}), bytesOf(Kind::kExt, "", 7)},
      {"ext 16", raw({0xc8, 0x00, 0x02, 0xff, 'a', 'b'}), bytesOf(Kind::kExt, "ab", -1)},
      {"ext 32", raw({0xc9, 0, 0, 0, 1, 0x01, 'c'}), bytesOf(Kind::kExt, "c", 1)},
      {"fixarray", raw({0x92, 0xc0, 0xc0}), container(Kind::kArray, 2)},
      {"array 16", raw({0xdc, 0x00, 0x01, 0xc0}), container(Kind::kArray, 1)},
      {"array 32", raw({0xdd, 0, 0, 0, 0}), container(Kind::kArray, 0)},
      {"fixmap", raw({0x81, 0xc0, 0xc0}), container(Kind::kMap, 1)},
      {"map 16", raw({0xde, 0x00, 0x00}), container(Kind::kMap, 0)},
      {"map 32", raw({0xdf, 0, 0, 0, 1, 0xc0, 0xc0}), container(Kind::kMap, 1)},
  };
}

bool isContainer(Kind k) { return k == Kind::kArray || k == Kind::kMap; }

TEST(ReaderTest, ReadsEveryFormat) {
  for (const auto& c : formatCases()) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    Item item;
    ASSERT_TRUE(r.next(item));
    EXPECT_EQ(item.kind, c.want.kind);
    switch (c.want.kind) {
      case Kind::kInt: EXPECT_EQ(item.i, c.want.i); break;
      case Kind::kUint: EXPECT_EQ(item.u, c.want.u); break;
      case Kind::kFloat32:
      // Exact comparison is right here: a float 32 widens to double without loss, and the table
      // holds the widened 0.1f, which differs from the double 0.1.
      case Kind::kFloat64: EXPECT_EQ(item.f, c.want.f); break;
      case Kind::kStr:
      case Kind::kBin: EXPECT_EQ(item.bytes, c.want.bytes); break;
      case Kind::kExt:
        EXPECT_EQ(item.bytes, c.want.bytes);
        EXPECT_EQ(item.extType, c.want.extType);
        break;
      case Kind::kArray:
      case Kind::kMap: EXPECT_EQ(item.length, c.want.length); break;
      default: break;
    }
    // A scalar must use up its input; a container may still have its elements unread.
    if (!isContainer(c.want.kind)) {
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(ReaderTest, BooleansAndFixintMarker) {
  const std::string input = raw({0xc2, 0xc3, 0x01, 0xcc, 0x01});
  Reader r(input);
  Item item;
  ASSERT_TRUE(r.next(item));
  EXPECT_EQ(item.kind, Kind::kBool);
  EXPECT_FALSE(item.boolean);
  ASSERT_TRUE(r.next(item));
  EXPECT_TRUE(item.boolean);
  ASSERT_TRUE(r.next(item));
  // 0x01 and 0xcc 0x01 both mean 1, but only the first is a fixint, and callers can tell them
  // apart.
  EXPECT_TRUE(item.isPositiveFixint());
  ASSERT_TRUE(r.next(item));
  EXPECT_EQ(item.kind, Kind::kUint);
  EXPECT_FALSE(item.isPositiveFixint());
}

// Every strict prefix of a complete scalar, string or extension is truncated.
TEST(ReaderTest, EveryTruncatedPrefixFails) {
  for (const auto& c : formatCases()) {
    // Their elements are not read by next, so short containers are covered by the declared-length
    // test below.
    if (isContainer(c.want.kind)) continue;
    // Starting at 0 makes empty input count as truncated too.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
      Reader r(std::string_view(c.bytes).substr(0, n));
      Item item;
      EXPECT_FALSE(r.next(item));
      EXPECT_TRUE(r.failed());
    }
  }
}

// The smallest value takes one byte, so an array of n elements needs at least n more bytes and a
// map of n entries at least 2n. A fixmap of 2 with 3 bytes falls short of 4. Refusing at the
// header keeps a caller from reserving space for billions of elements that cannot follow.
TEST(ReaderTest, RefusesDeclaredLengthsPastTheEnd) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"str 32 of 4 GiB", raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'})},
      {"bin 8 one short", raw({0xc4, 0x03, 'a', 'b'})},
      {"ext 32 huge", raw({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00})},
      {"array 32 huge", raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0, 0xc0})},
      {"fixarray of 3 with 2 bytes", raw({0x93, 0xc0, 0xc0})},
      {"map 32 huge", raw({0xdf, 0x7f, 0xff, 0xff, 0xff, 0xc0})},
      {"fixmap of 2 with 3 bytes", raw({0x82, 0xc0, 0xc0, 0xc0})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Reader r(bytes);
    Item item;
    EXPECT_FALSE(r.next(item));
  }
}

TEST(ReaderTest, StaysFailedAfterTheFirstError) {
  // 0xc1 is the one byte MessagePack never uses; the nil and the 1 after it are valid, yet must
  // not be read.
  const std::string input = raw({0xc1, 0xc0, 0x01});
  Reader r(input);
  Item item;
  EXPECT_FALSE(r.next(item));
  EXPECT_FALSE(r.next(item));
  EXPECT_FALSE(r.skip());
  EXPECT_TRUE(r.failed());
}

TEST(ReaderTest, SkipsWholeValuesAndStopsAfterThem) {
  // {"a": [1, {"b": "c"}], "d": bin}, then a trailing 7.
  const std::string value = testbytes::Pack()
                                .map(2)
                                .v("a")
                                .array(2)
                                .v(1)
                                .map(1)
                                .v("b")
                                .v("c")
                                .v("d")
                                .bin("xyz")
                                .bytes();
  const std::string input = value + raw({0x07});
  Reader r(input);
  ASSERT_TRUE(r.skip());
  Item item;
  ASSERT_TRUE(r.next(item));
  EXPECT_EQ(item.i, 7);
  EXPECT_EQ(r.remaining(), 0u);

  // Just the last byte of the bin is missing, so skip has to notice it at the very end.
  Reader truncated(std::string_view(value).substr(0, value.size() - 1));
  EXPECT_FALSE(truncated.skip());
}

TEST(ReaderTest, SkipsHostileNestingWithoutRecursion) {
  // A million nested arrays and maps; a recursive walk would overflow the stack.
  std::string deep;
  // Each round opens an array of one whose element is a map of one with a nil key, and the next
  // round becomes that map's value. The nil added after the loop fills the last map.
  for (int k = 0; k < 500000; ++k) deep += raw({0x91, 0x81, 0xc0});
  deep += raw({0xc0});
  Reader r(deep);
  EXPECT_TRUE(r.skip());
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace msgpack
