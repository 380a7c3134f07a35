/*
 * Renders floating-point numbers and time points for log messages, appending to the caller's
 * string. Both floating types share one template that picks fixed or exponent form from the
 * decimal exponent; the date and clock fields go through a zero-padding helper.
 */
#include "log/text_form.h"

#include <cmath>
#include <cstdlib>
#include <system_error>

namespace logging::detail {
namespace {

// Generic so that a float gets its own shortest digits: 0.1f prints as "0.1", not with the extra
// digits of its double value.
template <class Float>
void appendFloating(std::string& out, Float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits in exponent form tell the decimal exponent;
  // the fixed form of the same shortest digits is used when it is in range.
  char sci[64];
  auto sciEnd = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = sci;
  while (e != sciEnd && *e != 'e') ++e;
  int exponent = 0;
  if (e != sciEnd) {
    const char* digits = e + 1;
    // std::from_chars rejects a leading plus sign.
    if (*digits == '+') ++digits;
    std::from_chars(digits, sciEnd, exponent);
  }
  // 150000 is "1.5e+05", exponent 5, and prints as "150000"; 1500000 has exponent 6 and stays
  // "1.5e+06".
  if (exponent < -4 || exponent >= 6) {
    out.append(sci, sciEnd);
    return;
  }
  char fixed[64];
  auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr;
  out.append(fixed, fixedEnd);
}

void appendPadded(std::string& out, std::int64_t value, int width) {
  // Negating as unsigned also holds for the smallest int64_t, whose magnitude has no signed form.
  // The sign is not counted in width: -5 at width 4 gives "-0005".
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
  for (auto len = end - buf; len < width; ++len) out.push_back('0');
  out.append(buf, end);
}

}  // namespace

void appendDouble(std::string& out, double value) { appendFloating(out, value); }

void appendFloat(std::string& out, float value) { appendFloating(out, value); }

void appendTimePoint(std::string& out, util::TimePoint value) {
  const util::CivilTime civil = util::toCivil(value);
  appendPadded(out, civil.year, 4);
  out.push_back('-');
  appendPadded(out, civil.month, 2);
  out.push_back('-');
  appendPadded(out, civil.day, 2);
  out.push_back(' ');
  appendPadded(out, civil.hour, 2);
  out.push_back(':');
  appendPadded(out, civil.minute, 2);
  out.push_back(':');
  appendPadded(out, civil.second, 2);
  util::appendTrimmedNanos(out, civil.nanos);
  out += " +0000 UTC";
}

}  // namespace logging::detail
