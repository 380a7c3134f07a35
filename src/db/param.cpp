/*
 * Turns each statement parameter into the text sent to the server. paramText picks the form by the
 * variant's held type; strings pass unchanged, while doubles and time points go through the
 * formatters that are also exposed on their own.
 */
#include "db/param.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace db {

namespace {

// Width is a minimum and nothing is cut: 7 at width 2 gives "07", 12345 at width 4 stays "12345".
void appendPadded(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

struct TextVisitor {
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return formatDouble(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(util::TimePoint tp) const { return formatTimestamp(tp); }
};

}  // namespace

std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits come from the scientific form ("-d.ddde+XX"); they are
  // then laid out positionally. (Fixed-format to_chars would print the exact binary
  // value of large numbers, e.g. 1e23 as 99999999999999991611392.)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // unreachable with this buffer
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // The sign goes out first, so the layout below deals with the magnitude alone; negative zero
  // comes out as "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  const int n = static_cast<int>(digits.size());
  // The exponent places the point among the n digits. 1500 is 1.5e+03: digits "15", exp 3, so two
  // zeros follow. 12.5 is 1.25e+01: the point goes after exp + 1 = 2 digits. 0.00125 is 1.25e-03:
  // two zeros go between "0." and "125".
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string formatTimestamp(util::TimePoint tp) {
  util::CivilTime c = util::toCivil(tp);
  std::string out;
  out.reserve(32);
  if (c.year < 0) {
    out += '-';
    // Adding 1 before negating keeps the most negative year from overflowing; year -5 gives 4 + 1,
    // written "-0005".
    appendPadded(out, static_cast<std::uint64_t>(-(c.year + 1)) + 1, 4);
  } else {
    appendPadded(out, static_cast<std::uint64_t>(c.year), 4);
  }
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += ' ';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  util::appendTrimmedNanos(out, c.nanos);
  out += 'Z';
  return out;
}

std::string paramText(const Param& param) { return std::visit(TextVisitor{}, param); }

}  // namespace db
