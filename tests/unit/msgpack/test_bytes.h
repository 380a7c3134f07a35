#pragma once
// Building MessagePack payloads in tests: msgpack-cxx as an independent
// encoder for ordinary values, and raw bytes where the exact encoding matters.

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testbytes {

// Raw bytes, e.g. raw({0xcc, 0x05}) for uint 8 holding 5.
inline std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A fixstr (up to 31 bytes).
inline std::string fixstr(std::string_view s) { return static_cast<char>(0xa0 | s.size()) + std::string(s); }

// Chained packing through msgpack-cxx: Pack().map(1).v("k").v(5).bytes().
class Pack {
 public:
  template <typename T>
  Pack& v(const T& value) {
    pk_.pack(value);
    return *this;
  }
  template <std::size_t N>
  Pack& v(const char (&s)[N]) {
    return v(std::string(s));
  }
  Pack& nil() {
    pk_.pack_nil();
    return *this;
  }
  Pack& map(std::uint32_t n) {
    pk_.pack_map(n);
    return *this;
  }
  Pack& array(std::uint32_t n) {
    pk_.pack_array(n);
    return *this;
  }
  Pack& bin(std::string_view b) {
    pk_.pack_bin(static_cast<std::uint32_t>(b.size()));
    pk_.pack_bin_body(b.data(), static_cast<std::uint32_t>(b.size()));
    return *this;
  }
  Pack& ext(std::int8_t type, std::string_view data) {
    pk_.pack_ext(data.size(), type);
    pk_.pack_ext_body(data.data(), static_cast<std::uint32_t>(data.size()));
    return *this;
  }
  // Bytes written as they are (an already encoded value).
  Pack& append(std::string_view encoded) {
    buf_.write(encoded.data(), encoded.size());
    return *this;
  }
  std::string bytes() const { return std::string(buf_.data(), buf_.size()); }

 private:
  ::msgpack::sbuffer buf_;
  ::msgpack::packer<::msgpack::sbuffer> pk_{buf_};
};

}  // namespace testbytes
