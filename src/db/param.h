#pragma once
// Statement parameters and the text forms in which they reach the server.
// Pure functions; safe for concurrent use.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/time_point.h"

namespace db {

// A positional parameter ($1, $2, ...). Text is sent byte for byte; the server
// infers each parameter's type from where it is used.
using Param = std::variant<std::string, std::int64_t, double, bool, util::TimePoint>;

// The parameters in this order, each moved in: a braced list would copy every
// text once more.
template <class... Ts>
std::vector<Param> paramsOf(Ts&&... values) {
  std::vector<Param> out;
  out.reserve(sizeof...(Ts));
  (out.emplace_back(std::forward<Ts>(values)), ...);
  return out;
}

// The text form sent for a parameter:
//   int64      decimal, "-" when negative
//   double     shortest round-trip decimal, positional (never an exponent);
//              "NaN", "+Inf", "-Inf"
//   bool       "true" / "false"
//   TimePoint  "YYYY-MM-DD HH:MM:SS[.fraction without trailing zeros]Z" (UTC)
std::string paramText(const Param& param);

// The double form above on its own.
std::string formatDouble(double value);

// The TimePoint form above on its own.
std::string formatTimestamp(util::TimePoint tp);

}  // namespace db
