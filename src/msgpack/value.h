#pragma once
// Free-form MessagePack value: whatever structure a sender puts in a field
// whose shape is not fixed. Plain value type; copy freely, share read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "util/time_point.h"

namespace msgpack {

// An extension value of a type without a meaning of its own here.
struct Extension {
  std::uint64_t tag = 0;                            // the type byte read as unsigned (-2 gives 254)
  std::optional<std::vector<std::uint8_t>> data;    // absent when the extension carries no bytes
  std::monostate value;                             // always empty; kept for the record's shape

  friend bool operator==(const Extension&, const Extension&) = default;
};

inline auto fieldsOf(const Extension& e) { return std::tie(e.tag, e.data, e.value); }

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Map,
                               util::TimePoint, Extension>;

  Value() = default;
  // From any alternative (or something that converts to exactly one).
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design, like std::variant

  const Variant& asVariant() const { return v_; }
  Variant& asVariant() { return v_; }

  // Absent (a decoded nil, or never set).
  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

}  // namespace msgpack
