#pragma once
// The default text form of values in log messages:
//   text (std::string, std::string_view, C strings) unchanged; a null C string
//     as "<nil>"; char as the character itself;
//   util::Error as its message, "<nil>" when it holds no error;
//   bool as true/false; every other integer type (signed/unsigned char
//     included) in decimal;
//   double/float as the shortest decimal that reads back as the same value,
//     in exponent form ("1.5e+06", "2e-05") when the decimal exponent is below
//     -4 or at least 6; NaN, +Inf, -Inf;
//   util::TimePoint as "2024-05-01 08:20:30.123456789 +0000 UTC" (fraction
//     without trailing zeros, left out when zero);
//   std::vector as "[a b c]"; std::optional as its value, or when absent "[]"
//     for an optional list and "<nil>" otherwise;
//   std::map / std::unordered_map with std::string keys as "map[k1:v1 k2:v2]"
//     in ascending byte order of key;
//   std::monostate as "<nil>"; std::variant, and any type with a member
//     asVariant() returning a const std::variant&, as the held alternative;
//   a record for which fieldsOf(const T&) (found by argument-dependent lookup)
//     returns a std::tuple of references as "{f1 f2 ...}".
// Any other type (enums, pointers, wide characters, ...) fails to compile:
// appendText is constrained by HasTextForm. Pure functions; safe for concurrent use.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time_point.h"

namespace logging {

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
concept HasAsVariant = requires(const T& value) {
  { value.asVariant() };
  requires IsVariant<std::remove_cvref_t<decltype(value.asVariant())>>::value;
};

// fieldsOf is looked up by argument-dependent lookup only: it lives beside the
// record type. Nothing named fieldsOf may be declared in this namespace.
template <class T>
concept HasFields = requires(const T& value) {
  { fieldsOf(value) };
  requires IsTuple<std::remove_cvref_t<decltype(fieldsOf(value))>>::value;
};

template <class T>
concept CharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

void appendDouble(std::string& out, double value);
void appendFloat(std::string& out, float value);
void appendTimePoint(std::string& out, util::TimePoint value);

template <class T>
inline constexpr bool kIsWideChar = std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                                    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// Whether T has a default text form at its outer level; the elements of a
// list, map, optional, variant or record are checked when they are rendered.
template <class T>
concept TextFormable =
    std::is_same_v<T, bool> || (std::is_integral_v<T> && !kIsWideChar<T>) || std::is_same_v<T, double> ||
    std::is_same_v<T, float> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    CharArray<T> || std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    std::is_same_v<T, util::Error> || std::is_same_v<T, util::TimePoint> || std::is_same_v<T, std::monostate> ||
    IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value || IsVariant<T>::value ||
    HasAsVariant<T> || HasFields<T>;

template <class Int>
void appendInteger(std::string& out, Int value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace detail

// True when values of type T can be handed to appendText and the log calls.
template <class T>
concept HasTextForm = detail::TextFormable<std::remove_cv_t<T>>;

template <class T>
  requires HasTextForm<T>
void appendText(std::string& out, const T& value) {
  using V = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<V>) {
    detail::appendInteger(out, value);
  } else if constexpr (std::is_same_v<V, double>) {
    detail::appendDouble(out, value);
  } else if constexpr (std::is_same_v<V, float>) {
    detail::appendFloat(out, value);
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    out.append(value);
  } else if constexpr (detail::CharArray<V>) {
    out.append(value, ::strnlen(value, std::extent_v<V>));
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    if (value == nullptr) {
      out += "<nil>";
    } else {
      out.append(value);
    }
  } else if constexpr (std::is_same_v<V, util::Error>) {
    if (value) {
      out += value.message();
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<V, util::TimePoint>) {
    detail::appendTimePoint(out, value);
  } else if constexpr (std::is_same_v<V, std::monostate>) {
    out += "<nil>";
  } else if constexpr (detail::IsOptional<V>::value) {
    if (value) {
      appendText(out, *value);
    } else if constexpr (detail::IsVector<typename V::value_type>::value) {
      out += "[]";
    } else {
      out += "<nil>";
    }
  } else if constexpr (detail::IsVector<V>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      appendText(out, element);
    }
    out.push_back(']');
  } else if constexpr (detail::IsStringMap<V>::value) {
    std::vector<const typename V::value_type*> entries;
    entries.reserve(value.size());
    for (const auto& entry : value) entries.push_back(&entry);
    if constexpr (!std::is_same_v<V, std::map<std::string, typename V::mapped_type>>) {
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += "map[";
    bool first = true;
    for (const auto* entry : entries) {
      if (!first) out.push_back(' ');
      first = false;
      out += entry->first;
      out.push_back(':');
      appendText(out, entry->second);
    }
    out.push_back(']');
  } else if constexpr (detail::IsVariant<V>::value) {
    std::visit([&out](const auto& held) { appendText(out, held); }, value);
  } else if constexpr (detail::HasAsVariant<V>) {
    appendText(out, value.asVariant());
  } else if constexpr (detail::HasFields<V>) {
    out.push_back('{');
    std::apply(
        [&out](const auto&... fields) {
          bool first = true;
          ((first ? void(first = false) : out.push_back(' '), appendText(out, fields)), ...);
        },
        fieldsOf(value));
    out.push_back('}');
  } else {
    static_assert(detail::kAlwaysFalse<V>, "no default text form for this type");
  }
}

// Appends the default text forms of values separated by single blanks.
template <class... Ts>
void appendJoined(std::string& out, const Ts&... values) {
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), appendText(out, values)), ...);
}

// The default text form of value as a new string.
template <class T>
std::string toText(const T& value) {
  std::string out;
  appendText(out, value);
  return out;
}

}  // namespace logging
