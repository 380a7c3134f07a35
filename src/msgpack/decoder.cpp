/*
 * Converts items pulled from the reader into typed fields and free-form values. A read call takes
 * one head item and passes it to the rule for the wanted type, which switches on the item's kind
 * and pulls any elements through the same reader. For free-form values, valueFrom chooses by what
 * the destination already holds and freshValue by the item alone; both recurse through listFrom
 * and mapFrom. Containers being decoded share one depth counter, which error returns do not lower
 * because a failure is final.
 */
#include "msgpack/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

namespace msgpack {

namespace {

// Both limits are powers of two and therefore exact as doubles. 2^63-1 is not and would round up
// to 2^63, which is why the range checks compare with >= at the top.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The finite test is needed for the infinities, which equal their own truncation.
bool isWhole(double f) { return std::isfinite(f) && std::trunc(f) == f; }

std::uint64_t loadBig(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  // Going through uint8_t stops bytes above 0x7f from being sign-extended. The bytes 01 02 give
  // 258.
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(p[k]);
  return v;
}

// The timestamp extension (type -1) in its 32-, 64- and 96-bit forms.
bool timestampFrom(std::string_view data, util::TimePoint& out) {
  std::int64_t seconds = 0;
  std::uint64_t nanos = 0;
  switch (data.size()) {
    case 4:
      seconds = static_cast<std::int64_t>(loadBig(data.data(), 4));
      break;
    case 8: {
      const std::uint64_t w = loadBig(data.data(), 8);
      // The upper 30 bits are nanoseconds and the lower 34 are seconds. Thirty bits reach
      // 1073741823, so this form too can hold more than a full second.
      nanos = w >> 34;
      seconds = static_cast<std::int64_t>(w & ((std::uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      nanos = loadBig(data.data(), 4);
      seconds = static_cast<std::int64_t>(loadBig(data.data() + 4, 8));
      break;
    default:
      return false;
  }
  // Whole seconds held in the nanosecond count carry over; like the sender's
  // own int64 arithmetic, the sum wraps at the ends of the range.
  seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) + nanos / kNanosPerSecond);
  // For 10 seconds and 1500000000 nanoseconds the result is 11 seconds and 500000000 nanoseconds.
  out.seconds = seconds;
  out.nanos = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
  return true;
}

}  // namespace

bool Decoder::enter() {
  // With the limit at 1024, at most 1023 containers can be open at once. A successful call has to
  // be paired with leave() once the container is finished.
  if (depth_ + 1 >= kMaxDepth) return fail();
  ++depth_;
  return true;
}

bool Decoder::readInt64(std::int64_t& out) {
  Item item;
  return next(item) && int64From(item, out);
}
bool Decoder::readUint32(std::uint32_t& out) {
  Item item;
  return next(item) && uint32From(item, out);
}
bool Decoder::readDouble(double& out) {
  Item item;
  return next(item) && doubleFrom(item, out);
}
bool Decoder::readBool(bool& out) {
  Item item;
  return next(item) && boolFrom(item, out);
}
bool Decoder::readValue(Value& out) {
  std::string_view s;
  // The short-string path is for an absent destination only; a held value must go through
  // valueFrom, which keeps its kind. When tryShortStr declines, it must not have consumed
  // anything, since next() then reads the same item.
  if (out.isNil() && reader_.tryShortStr(s)) {
    out.asVariant().emplace<std::string>(s);
    return true;
  }
  Item item;
  return next(item) && valueFrom(item, out);
}

bool Decoder::keyFrom(const Item& item, std::string_view& key) {
  switch (item.kind) {
    case Kind::kStr:
    case Kind::kBin:
      key = item.bytes;
      return true;
    case Kind::kNil:
      key = {};
      return true;
    case Kind::kArray:
      // An array key has no contiguous bytes in the payload to point at, so it is assembled in
      // keyScratch_, which the next array key overwrites.
      if (!bytesFromArray(item, keyScratch_)) return false;
      key = keyScratch_;
      return true;
    default:
      return fail();
  }
}

bool Decoder::textFrom(const Item& head, std::string& out) {
  switch (head.kind) {
    case Kind::kNil:
      out.clear();
      return true;
    case Kind::kStr:
    case Kind::kBin:
      assignText(out, head.bytes);
      return true;
    case Kind::kArray:
      return bytesFromArray(head, out);
    default:
      return fail();
  }
}

// Builds the text one element at a time, so [72, 105] becomes "Hi". Elements follow the unsigned
// rule: nil counts as byte 0 and 72.0 as 72. The array takes a nesting level like any other.
bool Decoder::bytesFromArray(const Item& head, std::string& out) {
  if (!enter()) return false;
  out.clear();
  out.reserve(std::min<std::size_t>(head.length, kMaxReserveBytes));
  Item item;
  for (std::uint32_t k = 0; k < head.length; ++k) {
    std::uint64_t byte = 0;
    if (!next(item) || !uint64From(item, byte)) return false;
    if (byte > 255) return fail();
    out.push_back(static_cast<char>(byte));
  }
  leave();
  return true;
}

bool Decoder::int64From(const Item& head, std::int64_t& out) {
  switch (head.kind) {
    case Kind::kNil:
      out = 0;
      return true;
    case Kind::kInt:
      out = head.i;
      return true;
    // The largest uint64, 18446744073709551615, is stored as -1.
    case Kind::kUint:
      out = static_cast<std::int64_t>(head.u);  // two's complement above 2^63-1
      return true;
    case Kind::kFloat32:
    case Kind::kFloat64:
      // Whole numbers only; those beyond the int64 range have no value to take.
      if (!isWhole(head.f) || head.f < -kTwoTo63 || head.f >= kTwoTo63) return fail();
      out = static_cast<std::int64_t>(head.f);
      return true;
    default:
      return fail();
  }
}

bool Decoder::uint64From(const Item& head, std::uint64_t& out) {
  switch (head.kind) {
    case Kind::kNil:
      out = 0;
      return true;
    case Kind::kInt:
      // A negative number is refused here, as the cast would turn -1 into the largest uint64.
      if (head.i < 0) return fail();
      out = static_cast<std::uint64_t>(head.i);
      return true;
    case Kind::kUint:
      out = head.u;
      return true;
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (!isWhole(head.f) || head.f < 0 || head.f >= kTwoTo64) return fail();
      out = static_cast<std::uint64_t>(head.f);
      return true;
    default:
      return fail();
  }
}

bool Decoder::uint32From(const Item& head, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!uint64From(head, v)) return false;
  // 4294967295 is accepted and 4294967296 fails; out is not written until the check has passed.
  if (v > 0xffffffffULL) return fail();
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Decoder::doubleFrom(const Item& head, double& out) {
  switch (head.kind) {
    case Kind::kFloat32:
    case Kind::kFloat64:
      out = head.f;
      return true;
    case Kind::kNil:
    case Kind::kInt:
    case Kind::kUint: {
      std::int64_t v = 0;
      // Nil becomes 0 by this route, and unsigned values above 2^63-1 come out negative, as they
      // do for int64 fields.
      if (!int64From(head, v)) return false;
      out = static_cast<double>(v);
      return true;
    }
    default:
      return fail();
  }
}

bool Decoder::boolFrom(const Item& head, bool& out) {
  switch (head.kind) {
    case Kind::kNil:
      out = false;
      return true;
    case Kind::kBool:
      out = head.boolean;
      return true;
    case Kind::kInt:
      // The marker is the item's first byte, so a 1 sent in the longer int 8 form has marker 0xd0
      // and is refused.
      if (head.marker > 1) return fail();  // only the one-byte 0 and 1
      out = head.marker == 1;
      return true;
    default:
      return fail();
  }
}

bool Decoder::valueFrom(const Item& head, Value& out) {
  // Nil is handled before the held kind is looked at, so it resets a value of any kind instead of
  // becoming 0, false or empty text.
  if (head.kind == Kind::kNil) {
    out = Value();
    return true;
  }
  auto& v = out.asVariant();
  // The case numbers are positions in Value's variant and must change with the order of its
  // alternatives. A held int64 takes an incoming 3.0 as 3, while 3.5 or a string fails.
  switch (v.index()) {
    case 0:
      return freshValue(head, out);
    case 1:
      return boolFrom(head, std::get<bool>(v));
    case 2:
      return int64From(head, std::get<std::int64_t>(v));
    case 3:
      return uint64From(head, std::get<std::uint64_t>(v));
    case 4:
      return doubleFrom(head, std::get<double>(v));
    case 5:
      return textFrom(head, std::get<std::string>(v));
    case 6:
      if (head.kind != Kind::kArray) return fail();
      return listFrom(head, std::get<Value::List>(v));
    case 7:
      if (head.kind != Kind::kMap) return fail();
      return mapFrom(head, std::get<Value::Map>(v));
    default: {
      // A point in time or an extension is replaced by a later one of its kind.
      Value later;
      // Decoding into a temporary keeps the held value intact until the new one is known to be of
      // the same kind.
      if (!freshValue(head, later)) return false;
      if (later.asVariant().index() != v.index()) return fail();
      out = std::move(later);
      return true;
    }
  }
}

// Takes the kind from the item and replaces whatever out held; lists and maps start empty and are
// then filled.
bool Decoder::freshValue(const Item& head, Value& out) {
  auto& v = out.asVariant();
  switch (head.kind) {
    case Kind::kNil:
      v = std::monostate{};
      return true;
    case Kind::kBool:
      v = head.boolean;
      return true;
    case Kind::kInt:
      v = head.i;
      return true;
    case Kind::kUint:
      v = head.u;
      return true;
    case Kind::kFloat32:
    case Kind::kFloat64:
      v = head.f;
      return true;
    case Kind::kStr:
    case Kind::kBin:
      v.emplace<std::string>(head.bytes);
      return true;
    case Kind::kArray:
      return listFrom(head, v.emplace<Value::List>());
    case Kind::kMap:
      return mapFrom(head, v.emplace<Value::Map>());
    case Kind::kExt: {
      // Extension type -1 is the timestamp type of MessagePack. Other types are kept as raw bytes,
      // with the type stored unsigned, so -2 becomes tag 254.
      if (head.extType == -1) {
        util::TimePoint tp;
        if (!timestampFrom(head.bytes, tp)) return fail();
        v = tp;
        return true;
      }
      Extension& ext = v.emplace<Extension>();
      ext.tag = static_cast<std::uint8_t>(head.extType);
      if (!head.bytes.empty()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(head.bytes.data());
        ext.data.emplace(p, p + head.bytes.size());
      }
      return true;
    }
  }
  return fail();
}

bool Decoder::listFrom(const Item& head, Value::List& out) {
  if (!enter()) return false;
  const std::size_t n = head.length;
  constexpr std::size_t kMaxAhead = kMaxReserveBytes / sizeof(Value);
  if (out.capacity() < n) out.reserve(std::min(n, kMaxAhead));
  for (std::size_t k = 0; k < n; ++k) {
    // Existing elements are decoded over and missing ones are added as absent values first. Over a
    // held [1, 2, 3], an incoming [9, nil] gives 9 and an absent value, and the third element is
    // erased below.
    if (k == out.size()) out.emplace_back();
    if (!readValue(out[k])) return false;
  }
  if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  leave();
  return true;
}

// Entries that the incoming map does not name stay: {a:1, b:2} followed by {b:3, c:4} ends as
// {a:1, b:3, c:4}.
bool Decoder::mapFrom(const Item& head, Value::Map& out) {
  if (!enter()) return false;
  std::string_view key;
  for (std::uint32_t k = 0; k < head.length; ++k) {
    if (!readKey(key)) return false;
    // The end hint makes keys in ascending order (sorted senders) cost one
    // comparison; any other key falls back to the ordinary search. A key met
    // before yields its entry, and the value is decoded again over it.
    auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
    // Reading the value may overwrite the bytes behind key, so from here on the entry is reached
    // through the iterator.
    if (!readValue(it->second)) return false;
  }
  leave();
  return true;
}

}  // namespace msgpack
