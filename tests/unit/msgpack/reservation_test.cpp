// Declared lengths must not drive reservations: a payload that announces a
// huge container and then ends (or breaks) must fail having reserved at most
// the cap. The probe replaces the global allocator for this test binary and
// records the largest single request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "msgpack/record.h"
#include "test_bytes.h"

namespace {

std::atomic<bool> gProbing{false};
std::atomic<std::size_t> gLargest{0};

void* allocate(std::size_t n) {
  if (gProbing.load(std::memory_order_relaxed)) {
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace reservetest {

using testbytes::fixstr;
using testbytes::raw;

// A large element, so that reserving a declared count would show at once.
struct Wide {
  std::string A, B, C, D, E, F, G, H;
  friend bool operator==(const Wide&, const Wide&) = default;
};
constexpr auto recordLayout(const Wide*) {
  return std::tuple{msgpack::field("a", &Wide::A)};
}

struct Holder {
  std::string Text;
  std::optional<std::vector<Wide>> List;
  msgpack::Value Any;
};
constexpr auto recordLayout(const Holder*) {
  return std::tuple{msgpack::field("text", &Holder::Text), msgpack::field("list", &Holder::List),
                    msgpack::field("any", &Holder::Any)};
}

// Decodes with the probe on; returns whether it succeeded and the largest allocation.
std::pair<bool, std::size_t> probe(const std::string& payload) {
  gLargest = 0;
  gProbing = true;
  const bool ok = msgpack::decodeRecord<Holder>(payload).has_value();
  gProbing = false;
  return {ok, gLargest.load()};
}

std::string be32(std::uint32_t v) {
  return raw({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
              static_cast<int>(v & 0xff)});
}

constexpr std::size_t kCap = msgpack::Decoder::kMaxReserveBytes;

TEST(ReservationTest, HugeDeclaredLengthsReserveNoMoreThanTheCap) {
  // 8 MiB of input so that each declared count passes the bytes-left check;
  // reserving any of them in full would take from 8 MiB (text) to over 2 GiB
  // (records of eight strings). The first element then breaks the payload.
  constexpr std::uint32_t kCount = 8u << 20;
  const std::string filler(kCount, '\xc0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"list of records", raw({0x81}) + fixstr("list") + raw({0xdd}) + be32(kCount) + raw({0xc1}) + filler},
      {"list of records from a map", raw({0x81}) + fixstr("list") + raw({0xdf}) + be32(kCount / 2) + raw({0xc1}) + filler},
      {"free-form list", raw({0x81}) + fixstr("any") + raw({0xdd}) + be32(kCount) + raw({0xc1}) + filler},
      {"text from an array", raw({0x81}) + fixstr("text") + raw({0xdd}) + be32(kCount) + raw({0xc1}) + filler},
      {"str past the end", raw({0x81}) + fixstr("text") + raw({0xdb}) + be32(0xffffffff) + "short"},
      {"array past the end", raw({0x81}) + fixstr("any") + raw({0xdd}) + be32(0xffffffff) + "short"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    auto [ok, largest] = probe(payload);
    EXPECT_FALSE(ok);
    EXPECT_LE(largest, kCap + 1);  // a string's terminator comes on top
  }
}

TEST(ReservationTest, LongContainersStillGrowToTheirFullLength) {
  constexpr std::uint32_t kCount = 100000;
  const std::string payload = raw({0x82}) + fixstr("list") + raw({0xdd}) + be32(kCount) +
                              std::string(kCount, '\x80') + fixstr("any") + raw({0xdd}) + be32(kCount) +
                              std::string(kCount, '\x07');
  auto h = msgpack::decodeRecord<Holder>(payload);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->List);
  EXPECT_EQ(h->List->size(), kCount);
  const auto& list = std::get<msgpack::Value::List>(h->Any.asVariant());
  ASSERT_EQ(list.size(), kCount);
  EXPECT_EQ(list.back(), msgpack::Value(std::int64_t{7}));
}

}  // namespace reservetest
