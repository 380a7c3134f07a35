#pragma once
// Pull reader over MessagePack bytes held in memory: no I/O, one item at a
// time. A container item only announces its element count; its elements follow
// as further items. After the first error (truncation, the unused marker 0xc1,
// a declared length that runs past the end) every call fails.
//
// Views in an Item point into the input, which the caller keeps alive.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgpack {

enum class Kind : std::uint8_t {
  kNil,
  kBool,
  kInt,      // positive and negative fixint, int 8..64: value in Item::i
  kUint,     // uint 8..64: value in Item::u
  kFloat32,  // value widened exactly into Item::f
  kFloat64,
  kStr,      // bytes in Item::bytes
  kBin,      // bytes in Item::bytes
  kArray,    // Item::length elements follow
  kMap,      // Item::length key/value pairs follow
  kExt,      // Item::extType, data in Item::bytes
};

struct Item {
  Kind kind = Kind::kNil;
  std::uint8_t marker = 0;  // the first byte, for rules that depend on the exact encoding
  bool boolean = false;
  std::int8_t extType = 0;
  std::uint32_t length = 0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string_view bytes;

  // Positive fixint 0..127 (kind kInt), as opposed to a uint 8 of the same value.
  bool isPositiveFixint() const { return marker <= 0x7f; }
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : data_(bytes) {}
  // The reader keeps a view: a temporary string would dangle.
  explicit Reader(std::string&&) = delete;

  // Reads the next item. Declared lengths are checked against the bytes left:
  // a str/bin/ext must fit whole, an array needs at least one byte per element
  // and a map two per entry, so a count taken from an Item is never larger
  // than the input. Returns false on error (and from then on).
  [[gnu::always_inline]] bool next(Item& out) {
    if (pos_ < data_.size() && !failed_) {
      const auto m = static_cast<std::uint8_t>(data_[pos_]);
      if (m <= 0x7f) {  // positive fixint, the most common number
        ++pos_;
        out.marker = m;
        out.kind = Kind::kInt;
        out.i = m;
        return true;
      }
    }
    return nextSlow(out);
  }

  // Reads a fixstr or str 8 (nearly every key and text) straight into a view;
  // returns false, consuming nothing, for anything else, which next() then reads.
  [[gnu::always_inline]] bool tryShortStr(std::string_view& out) {
    if (failed_ || pos_ >= data_.size()) return false;
    const auto m = static_cast<std::uint8_t>(data_[pos_]);
    const std::size_t left = data_.size() - pos_;
    std::size_t head = 1;
    std::size_t len = 0;
    if (m >= 0xa0 && m <= 0xbf) {
      len = m & 0x1fU;
    } else if (m == 0xd9 && left >= 2) {
      head = 2;
      len = static_cast<std::uint8_t>(data_[pos_ + 1]);
    } else {
      return false;
    }
    if (len > left - head) return false;
    out = std::string_view(data_.data() + pos_ + head, len);
    pos_ += head + len;
    return true;
  }

  // Skips one whole value, containers included, without recursion: hostile
  // nesting costs no stack.
  bool skip();

  // Marks the reader failed, for errors found by the caller.
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  bool nextSlow(Item& out);
  bool take(std::size_t n, const char*& p);
  bool lengthField(std::size_t width, std::uint32_t& len);
  bool bytesItem(Item& out, Kind kind, std::uint32_t len);
  bool containerItem(Item& out, Kind kind, std::uint32_t count);
  bool extItem(Item& out, std::uint32_t len);
  template <typename T>
  bool fixedItem(Item& out, Kind kind);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace msgpack
