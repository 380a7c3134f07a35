/*
 * Splits a MessagePack payload into items, one per call, without copying. The marker byte selects
 * a helper that consumes the length, bytes or number behind it and fills the matching fields of
 * the Item. An array or map yields just its count, and its elements follow as further items, so
 * nesting is left to the caller. Text, binary and extension items point into the input, which has
 * to outlive them. A failure sets failed_, after which nextSlow refuses to read.
 */
#include "msgpack/reader.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace msgpack {

namespace {

template <typename T>
T loadBig(const char* p) {
  T v;
  // Numbers can start at any offset, so they are copied out rather than read through a cast
  // pointer. On a little-endian machine the bytes 01 00 load as 1 and are swapped to 256.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  }
  return v;
}

}  // namespace

bool Reader::take(std::size_t n, const char*& p) {
  // Comparing with what is left avoids the overflow that pos_ + n could have; it relies on pos_
  // never passing the end. On failure the position stays where it was.
  if (n > data_.size() - pos_) {
    failed_ = true;
    return false;
  }
  p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool Reader::lengthField(std::size_t width, std::uint32_t& len) {
  const char* q;
  if (!take(width, q)) return false;
  // Width must be 1, 2 or 4: any width other than 1 or 2 is loaded as four bytes.
  len = width == 1 ? loadBig<std::uint8_t>(q) : width == 2 ? loadBig<std::uint16_t>(q) : loadBig<std::uint32_t>(q);
  return true;
}

bool Reader::bytesItem(Item& out, Kind kind, std::uint32_t len) {
  const char* q;
  if (!take(len, q)) return false;
  out.kind = kind;
  out.bytes = std::string_view(q, len);
  return true;
}

bool Reader::containerItem(Item& out, Kind kind, std::uint32_t count) {
  // Each element takes at least one byte; refuse counts the input cannot hold.
  const std::uint64_t need = kind == Kind::kMap ? 2ULL * count : count;
  // A map of 3 needs at least 6 bytes, so it is refused with 5 left. This stops a tiny payload
  // from announcing billions of elements.
  if (need > remaining()) {
    failed_ = true;
    return false;
  }
  out.kind = kind;
  out.length = count;
  return true;
}

bool Reader::extItem(Item& out, std::uint32_t len) {
  const char* q;
  // The length covers the data alone, so the type byte is added, in size_t because len may already
  // be the 32-bit maximum.
  if (!take(std::size_t{1} + len, q)) return false;
  out.kind = Kind::kExt;
  out.extType = static_cast<std::int8_t>(static_cast<std::uint8_t>(q[0]));
  out.bytes = std::string_view(q + 1, len);
  return true;
}

template <typename T>
bool Reader::fixedItem(Item& out, Kind kind) {
  const char* q;
  if (!take(sizeof(T), q)) return false;
  out.kind = kind;
  const T v = loadBig<T>(q);
  // Signed types are widened with their sign. Unsigned types serve both integers and floats, so
  // kind tells them apart: the bytes 3f 80 00 00 are 1065353216 as kUint and 1.0 as kFloat32.
  if constexpr (std::is_signed_v<T>) {
    out.i = v;
  } else if (kind == Kind::kUint) {
    out.u = v;
  } else if constexpr (sizeof(T) == 4) {
    out.f = static_cast<double>(std::bit_cast<float>(v));
  } else if constexpr (sizeof(T) == 8) {
    out.f = std::bit_cast<double>(v);
  }
  return true;
}

bool Reader::nextSlow(Item& out) {
  if (failed_) return false;
  if (pos_ == data_.size()) {
    failed_ = true;
    return false;
  }
  const auto m = static_cast<std::uint8_t>(data_[pos_++]);
  out.marker = m;
  if (m <= 0x7f) {
    out.kind = Kind::kInt;
    out.i = m;
    return true;
  }
  // The top 32 markers are small negative numbers: 0xff is -1 and 0xe0 is -32.
  if (m >= 0xe0) {
    out.kind = Kind::kInt;
    out.i = static_cast<std::int8_t>(m);
    return true;
  }
  // These three tests depend on their order, each assuming the lower ranges are gone. The low bits
  // hold the size: 0x93 is an array of 3 and 0xa5 a string of 5 bytes.
  if (m <= 0x8f) return containerItem(out, Kind::kMap, m & 0x0fU);
  if (m <= 0x9f) return containerItem(out, Kind::kArray, m & 0x0fU);
  if (m <= 0xbf) return bytesItem(out, Kind::kStr, m & 0x1fU);
  std::uint32_t len = 0;
  switch (m) {
    case 0xc0:
      out.kind = Kind::kNil;
      return true;
    case 0xc2:
    case 0xc3:
      out.kind = Kind::kBool;
      out.boolean = m == 0xc3;
      return true;
    case 0xc4: return lengthField(1, len) && bytesItem(out, Kind::kBin, len);
    case 0xc5: return lengthField(2, len) && bytesItem(out, Kind::kBin, len);
    case 0xc6: return lengthField(4, len) && bytesItem(out, Kind::kBin, len);
    case 0xc7: return lengthField(1, len) && extItem(out, len);
    case 0xc8: return lengthField(2, len) && extItem(out, len);
    case 0xc9: return lengthField(4, len) && extItem(out, len);
    case 0xca: return fixedItem<std::uint32_t>(out, Kind::kFloat32);
    case 0xcb: return fixedItem<std::uint64_t>(out, Kind::kFloat64);
    case 0xcc: return fixedItem<std::uint8_t>(out, Kind::kUint);
    case 0xcd: return fixedItem<std::uint16_t>(out, Kind::kUint);
    case 0xce: return fixedItem<std::uint32_t>(out, Kind::kUint);
    case 0xcf: return fixedItem<std::uint64_t>(out, Kind::kUint);
    case 0xd0: return fixedItem<std::int8_t>(out, Kind::kInt);
    case 0xd1: return fixedItem<std::int16_t>(out, Kind::kInt);
    case 0xd2: return fixedItem<std::int32_t>(out, Kind::kInt);
    case 0xd3: return fixedItem<std::int64_t>(out, Kind::kInt);
    // The five fixed extension forms have no length field; the marker alone gives the data size.
    case 0xd4: return extItem(out, 1);
    case 0xd5: return extItem(out, 2);
    case 0xd6: return extItem(out, 4);
    case 0xd7: return extItem(out, 8);
    case 0xd8: return extItem(out, 16);
    case 0xd9: return lengthField(1, len) && bytesItem(out, Kind::kStr, len);
    case 0xda: return lengthField(2, len) && bytesItem(out, Kind::kStr, len);
    case 0xdb: return lengthField(4, len) && bytesItem(out, Kind::kStr, len);
    case 0xdc: return lengthField(2, len) && containerItem(out, Kind::kArray, len);
    case 0xdd: return lengthField(4, len) && containerItem(out, Kind::kArray, len);
    case 0xde: return lengthField(2, len) && containerItem(out, Kind::kMap, len);
    case 0xdf: return lengthField(4, len) && containerItem(out, Kind::kMap, len);
    default:  // 0xc1 is never used
      failed_ = true;
      return false;
  }
}

bool Reader::skip() {
  // Values still to skip; each container adds its elements. The counts were
  // checked against the input, so this never exceeds the input size.
  std::uint64_t pending = 1;
  Item item;
  // For [1, [2, 3]] the count after each item runs 2, 1, 2, 1, 0. An empty container adds nothing.
  while (pending > 0) {
    if (!next(item)) return false;
    --pending;
    if (item.kind == Kind::kArray) pending += item.length;
    if (item.kind == Kind::kMap) pending += 2ULL * item.length;
  }
  return true;
}

}  // namespace msgpack
