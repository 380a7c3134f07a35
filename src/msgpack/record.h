#pragma once
// Records decoded from a MessagePack map (keyed by wire keys) or array (fields
// in declaration order), driven by one layout per record type.
//
// A record type opts in with a constexpr function found by argument-dependent
// lookup, listing every field once, in declaration order:
//
//   struct Point { std::int64_t X = 0; std::string Label; };
//   constexpr auto recordLayout(const Point*) {
//     return std::tuple{msgpack::field("x", &Point::X), msgpack::field("label", &Point::Label)};
//   }
//
// Field types: std::string, std::int64_t, std::uint32_t, double, bool,
// msgpack::Value, and std::optional<std::vector<R>> for a record type R.
//
// decodeRecord copies everything it keeps; the result never refers to the
// payload. Safe for concurrent use: the tables derived from a layout are
// compile-time constants.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "msgpack/decoder.h"
#include "msgpack/reader.h"
#include "msgpack/value.h"

namespace msgpack {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { recordLayout(static_cast<const T*>(nullptr)); };

template <Record T>
inline constexpr auto kLayout = recordLayout(static_cast<const T*>(nullptr));

// The record's fields as a tuple of const references, in declaration order.
template <Record T>
auto tieFields(const T& r) {
  return std::apply([&r](const auto&... f) { return std::tie(r.*(f.member)...); }, kLayout<T>);
}

// Implementation. (Not "detail": msgpack-cxx, used beside this in tests and
// benchmarks, has a msgpack::detail of its own.)
namespace records {

template <Record T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cv_t<decltype(kLayout<T>)>>;

// Wire keys sorted by length, then bytes: a lookup compares only keys of the
// right length.
template <Record T>
struct KeyTable {
  struct Entry {
    std::string_view key;
    std::size_t index = 0;
  };
  std::array<Entry, kFieldCount<T>> entries{};

  constexpr KeyTable() {
    std::size_t k = 0;
    std::apply([&](const auto&... f) { ((entries[k] = Entry{f.key, k}, ++k), ...); }, kLayout<T>);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.key.size() != b.key.size() ? a.key.size() < b.key.size() : a.key < b.key;
    });
  }

  // The field index for a key, or -1.
  int find(std::string_view key) const {
    for (const Entry& e : entries) {
      if (e.key.size() < key.size()) continue;
      if (e.key.size() > key.size()) break;
      if (e.key == key) return static_cast<int>(e.index);
    }
    return -1;
  }
};

template <Record T>
inline constexpr KeyTable<T> kKeys{};

// Wire keys in declaration order: senders usually write the fields in that
// order, so the key after the last one matched is tried first.
template <Record T>
inline constexpr auto kDeclaredKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, kFieldCount<T>>{f.key...}; }, kLayout<T>);

// Key comparison without a library call: keys are short, so two overlapping
// word loads cover 4 to 16 bytes.
inline bool sameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* s, auto zero) {
    decltype(zero) v;
    std::memcpy(&v, s, sizeof v);
    return v;
  };
  if (n >= 8 && n <= 16) {
    return word(p, std::uint64_t{}) == word(q, std::uint64_t{}) &&
           word(p + n - 8, std::uint64_t{}) == word(q + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return word(p, std::uint32_t{}) == word(q, std::uint32_t{}) &&
           word(p + n - 4, std::uint32_t{}) == word(q + n - 4, std::uint32_t{});
  }
  return n == 0 || std::memcmp(p, q, n) == 0;
}

template <Record T>
int fieldIndex(std::string_view key, std::size_t guess) {
  if (guess < kFieldCount<T> && sameKey(kDeclaredKeys<T>[guess], key)) return static_cast<int>(guess);
  return kKeys<T>.find(key);
}

template <Record T>
bool recordFrom(Decoder& d, const Item& head, T& out);

template <Record T>
bool readRecord(Decoder& d, T& out) {
  Item head;
  return d.next(head) && recordFrom(d, head, out);
}

inline bool readField(Decoder& d, std::string& out) { return d.readText(out); }
inline bool readField(Decoder& d, std::int64_t& out) { return d.readInt64(out); }
inline bool readField(Decoder& d, std::uint32_t& out) { return d.readUint32(out); }
inline bool readField(Decoder& d, double& out) { return d.readDouble(out); }
inline bool readField(Decoder& d, bool& out) { return d.readBool(out); }
inline bool readField(Decoder& d, Value& out) { return d.readValue(out); }

// A list of records: from an array, one record per element; from a map, the
// key and then the value of each entry, each as a record. Over an earlier
// list, elements are decoded over the earlier ones and the length is the
// later one's.
template <Record R>
bool readField(Decoder& d, std::optional<std::vector<R>>& out) {
  Item head;
  if (!d.next(head)) return false;
  std::size_t count = 0;
  switch (head.kind) {
    case Kind::kNil:
      out.reset();
      return true;
    case Kind::kArray:
      count = head.length;
      break;
    case Kind::kMap:
      count = std::size_t{2} * head.length;
      break;
    default:
      return d.fail();
  }
  if (!d.enter()) return false;
  std::vector<R>& list = out ? *out : out.emplace();
  constexpr std::size_t kMaxAhead = std::max<std::size_t>(1, Decoder::kMaxReserveBytes / sizeof(R));
  if (list.capacity() < count) list.reserve(std::min(count, kMaxAhead));
  for (std::size_t k = 0; k < count; ++k) {
    if (k == list.size()) list.emplace_back();
    if (!readRecord(d, list[k])) return false;
  }
  if (list.size() > count) list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
  d.leave();
  return true;
}

template <Record T, std::size_t I>
bool readFieldAt(Decoder& d, T& out) {
  return readField(d, out.*(std::get<I>(kLayout<T>).member));
}

template <Record T>
using FieldReader = bool (*)(Decoder&, T&);

template <Record T>
inline constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldReader<T>, sizeof...(I)>{&readFieldAt<T, I>...};
}(std::make_index_sequence<kFieldCount<T>>{});

template <Record T>
bool recordFrom(Decoder& d, const Item& head, T& out) {
  switch (head.kind) {
    case Kind::kNil:
      out = T{};
      return true;
    case Kind::kMap: {
      if (!d.enter()) return false;
      std::string_view key;
      std::size_t guess = 0;
      for (std::uint32_t k = 0; k < head.length; ++k) {
        if (!d.readKey(key)) return false;
        const int index = fieldIndex<T>(key, guess);
        if (index < 0) {
          if (!d.skip()) return false;
          continue;
        }
        guess = static_cast<std::size_t>(index) + 1;
        if (!kReaders<T>[guess - 1](d, out)) return false;
      }
      d.leave();
      return true;
    }
    case Kind::kArray: {
      if (!d.enter()) return false;
      for (std::size_t k = 0; k < head.length; ++k) {
        if (!(k < kFieldCount<T> ? kReaders<T>[k](d, out) : d.skip())) return false;
      }
      d.leave();
      return true;
    }
    default:
      return d.fail();
  }
}

}  // namespace records

// Decodes the first value of payload into a T; bytes after it are ignored.
// A nil gives T{}. nullopt when the payload is empty, truncated, not a map,
// array or nil, or breaks a field's rule.
template <Record T>
std::optional<T> decodeRecord(std::string_view payload) {
  Decoder d(payload);
  std::optional<T> out(std::in_place);
  if (!records::readRecord(d, *out)) return std::nullopt;
  return out;
}

}  // namespace msgpack
