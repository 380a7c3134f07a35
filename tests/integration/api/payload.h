/*
 * Collects keys with the functions that write their values, and encodes them only when build() or
 * write() runs. write() takes a foreign packer, so one map can be nested in another by calling it
 * from a writer.
 */
#pragma once
// MessagePack payloads as agents send them, built with an independent encoder.

#define MSGPACK_NO_BOOST
#include <functional>
#include <msgpack.hpp>
#include <string>
#include <vector>

namespace e2e {

using Packer = msgpack::packer<msgpack::sbuffer>;

// A map whose values are written by callbacks, in insertion order.
class MapPayload {
 public:
  MapPayload& text(const std::string& key, const std::string& value) {
    return with(key, [value](Packer& p) { p.pack(value); });
  }
  MapPayload& f64(const std::string& key, double value) {
    return with(key, [value](Packer& p) { p.pack_double(value); });
  }
  MapPayload& i64(const std::string& key, std::int64_t value) {
    return with(key, [value](Packer& p) { p.pack_int64(value); });
  }
  MapPayload& boolean(const std::string& key, bool value) {
    return with(key, [value](Packer& p) { p.pack(value); });
  }
  // The writer must pack exactly one value: the map header counts entries, so packing none or two
  // would shift what follows. A repeated key is appended, not replaced, and both copies are
  // encoded.
  MapPayload& with(const std::string& key, std::function<void(Packer&)> write) {
    entries_.push_back({key, std::move(write)});
    return *this;
  }
  std::string build() const {
    msgpack::sbuffer buf;
    Packer p(buf);
    write(p);
    return {buf.data(), buf.size()};
  }
  void write(Packer& p) const {
    p.pack_map(static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [key, value] : entries_) {
      p.pack(key);
      value(p);
    }
  }

 private:
  std::vector<std::pair<std::string, std::function<void(Packer&)>>> entries_;
};

}  // namespace e2e
