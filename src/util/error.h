#pragma once
// Error values carried across module boundaries instead of exceptions.
// Thread-compatible value types: copy freely, share read-only.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// An error message, or none. A default-constructed Error means success, so a
// function that can only fail returns Error and the caller tests it:
//   if (auto err = conn.flush(); err) return err;
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  static Error none() { return Error(); }

  // True when this holds an error.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

// A value or an error. GCC 12 lacks std::expected; this is the small part of it
// that the service uses.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  // True when this holds a value.
  explicit operator bool() const { return state_.index() == 0; }
  bool ok() const { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace util
