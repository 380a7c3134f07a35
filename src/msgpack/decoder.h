#pragma once
// Field rules on top of the pull reader: each read* call consumes one whole
// value and stores it into a field of the given type, over what the field
// already holds (a key that repeats in a map is decoded again over the earlier
// value). A false return means the payload fails; the decoder then stays
// failed and the destination may be partly written.
//
// Every map and array opens a nesting level; one that would open level
// kMaxDepth fails. Decoded containers are read recursively, so that limit
// also bounds the stack: the deepest payload takes under 512 KiB in an
// optimised build (more with sanitizers), so run on ordinary 8 MiB thread
// stacks, not small ones. Skipped values are walked without recursion and
// without a level limit.
//
// One thread at a time; create one per payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgpack/reader.h"
#include "msgpack/value.h"

namespace msgpack {

class Decoder {
 public:
  static constexpr int kMaxDepth = 1024;
  // Upper bound on what is reserved ahead for a list or text whose elements
  // have not been read yet; a longer one grows as its elements arrive. A
  // declared count alone never costs more than this.
  static constexpr std::size_t kMaxReserveBytes = 256 * 1024;

  explicit Decoder(std::string_view bytes) : reader_(bytes) {}
  explicit Decoder(std::string&&) = delete;  // keeps a view of the bytes

  // text: str/bin bytes, or an array of unsigned integers up to 255; nil clears.
  [[gnu::always_inline]] bool readText(std::string& out) {
    std::string_view s;
    if (reader_.tryShortStr(s)) {
      assignText(out, s);
      return true;
    }
    Item item;
    return next(item) && textFrom(item, out);
  }
  // signed 64-bit: any integer (uint 64 as two's complement) or a whole float.
  bool readInt64(std::int64_t& out);
  // unsigned 32-bit: non-negative integers and whole floats up to 2^32-1.
  bool readUint32(std::uint32_t& out);
  // double: floats, and any integer read as signed 64-bit.
  bool readDouble(double& out);
  // bool: false/true, and positive fixint 0 or 1.
  bool readBool(bool& out);
  // Free-form value. Over a held value, the new one must be readable as the
  // held kind (maps merge entry by entry, lists refill element by element);
  // nil makes it absent.
  bool readValue(Value& out);

  // Reads a map key: str/bin bytes, nil as "", or an array of unsigned
  // integers up to 255 as bytes. The view lasts until the next read.
  [[gnu::always_inline]] bool readKey(std::string_view& key) {
    if (reader_.tryShortStr(key)) return true;
    Item item;
    return next(item) && keyFrom(item, key);
  }

  // Raw access for structured readers (records): the next item, and skipping.
  [[gnu::always_inline]] bool next(Item& item) { return reader_.next(item); }
  bool skip() { return reader_.skip(); }

  // Enters a container's nesting level; false (and failed) past the limit.
  bool enter();
  void leave() { --depth_; }

  bool fail() {
    reader_.fail();
    return false;
  }
  bool failed() const { return reader_.failed(); }

  // The rules above for an item already read.
  bool textFrom(const Item& head, std::string& out);
  bool int64From(const Item& head, std::int64_t& out);
  bool uint32From(const Item& head, std::uint32_t& out);
  bool doubleFrom(const Item& head, double& out);
  bool boolFrom(const Item& head, bool& out);
  bool valueFrom(const Item& head, Value& out);

 private:
  // A fresh string when the old storage is too small, saving assign's
  // general replace path; otherwise the storage is reused.
  static void assignText(std::string& out, std::string_view s) {
    if (out.capacity() < s.size()) {
      out = std::string(s);
    } else {
      out.assign(s);
    }
  }

  // Unsigned rule without an upper bound beyond 64 bits (key and text bytes).
  bool uint64From(const Item& head, std::uint64_t& out);
  bool keyFrom(const Item& head, std::string_view& key);
  bool bytesFromArray(const Item& head, std::string& out);
  bool freshValue(const Item& head, Value& out);
  bool listFrom(const Item& head, Value::List& out);
  bool mapFrom(const Item& head, Value::Map& out);

  Reader reader_;
  int depth_ = 0;
  std::string keyScratch_;
};

}  // namespace msgpack
