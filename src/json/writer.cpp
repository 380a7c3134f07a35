#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace json {

namespace {

// True for the ASCII bytes that are copied unchanged; everything else takes
// the slow path (escape, or UTF-8 validation for bytes >= 0x80).
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  t['<'] = false;
  t['>'] = false;
  t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes needs attention: no byte at or above 0x80,
// below 0x20, or one of " \\ < > &. The usual bit tricks; the byte tests are
// exact only once no high bit is set, which is checked first.
bool plainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  if (w & kHigh) return false;
  const auto hasByte = [&](unsigned char b) {
    const std::uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHigh;
  };
  const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
  return (below | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&')) == 0;
}

// Length of the well-formed UTF-8 sequence starting at p (first byte >= 0x80),
// or 0 when the first byte does not begin one. Overlong forms, encoded
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;       // overlong below U+0800
    else if (c == 0xED) hi = 0x9F;  // U+D800..U+DFFF
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;       // overlong below U+10000
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Control bytes and the HTML-sensitive <, >, &.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void appendDigits(std::string& out, const char* first, const char* last) {
  out.append(first, static_cast<std::size_t>(last - first));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t runStart = 0;
  std::size_t i = 0;
  auto flush = [&] {
    if (i > runStart) out.append(raw.data() + runStart, i - runStart);
  };
  while (i < n) {
    // Texts are mostly plain: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (!plainWord(w)) break;
      i += 8;
    }
    while (i < n && kPlain[s[i]]) ++i;
    if (i == n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      flush();
      appendEscapedAscii(out, c);
      runStart = ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      flush();
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      runStart = i;
      continue;
    }
    i += len;  // valid non-ASCII stays in the run
  }
  flush();
  out.push_back('"');
}

util::Error appendNumber(std::string& out, double v) {
  if (std::isnan(v)) return util::Error("json: unsupported value: NaN");
  if (std::isinf(v)) return util::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");

  // Shortest round-trip digits, taken from the scientific form so that large
  // integers in plain form are not printed with their exact binary digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp10 = 0;
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, end, exp10);

  const double mag = std::fabs(v);
  if (negative) out.push_back('-');
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, exp10 < 0 ? -exp10 : exp10);
    appendDigits(out, eb, er.ptr);
    return {};
  }
  // Plain decimal: digits d1..dn scaled by 10^(exp10 - n + 1).
  const int n = static_cast<int>(nd);
  if (exp10 >= n - 1) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp10 - n + 1), '0');
  } else if (exp10 >= 0) {
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
    out.push_back('.');
    out.append(digits + exp10 + 1, static_cast<std::size_t>(n - exp10 - 1));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits, nd);
  }
  return {};
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view raw) {
  separate();
  appendQuoted(out_, raw);
  out_.push_back(':');
  needComma_ = false;
}

void Writer::string(std::string_view raw) {
  separate();
  appendQuoted(out_, raw);
  needComma_ = true;
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  appendDigits(out_, buf, r.ptr);
  needComma_ = true;
}

void Writer::unsignedInteger(std::uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  appendDigits(out_, buf, r.ptr);
  needComma_ = true;
}

void Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

util::Error Writer::number(double v) {
  if (!std::isfinite(v)) return appendNumber(out_, v);  // the error; nothing written
  separate();
  auto err = appendNumber(out_, v);
  needComma_ = true;
  return err;
}

util::Error Writer::time(util::TimePoint tp) {
  const util::CivilTime c = util::toCivil(tp);
  if (c.year < 0 || c.year > 9999) {
    return util::Error("json: cannot encode time: year outside of range [0,9999]");
  }
  separate();
  char buf[21];  // "YYYY-MM-DDTHH:MM:SS
  const auto y = static_cast<unsigned>(c.year);
  buf[0] = '"';
  appendTwoDigits(buf + 1, y / 100);
  appendTwoDigits(buf + 3, y % 100);
  buf[5] = '-';
  appendTwoDigits(buf + 6, c.month);
  buf[8] = '-';
  appendTwoDigits(buf + 9, c.day);
  buf[11] = 'T';
  appendTwoDigits(buf + 12, c.hour);
  buf[14] = ':';
  appendTwoDigits(buf + 15, c.minute);
  buf[17] = ':';
  appendTwoDigits(buf + 18, c.second);
  out_.append(buf, 20);
  util::appendTrimmedNanos(out_, c.nanos);
  out_.append("Z\"");
  needComma_ = true;
  return {};
}

void Writer::base64(std::span<const std::uint8_t> bytes) {
  separate();
  out_.reserve(out_.size() + (bytes.size() + 2) / 3 * 4 + 2);
  out_.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
    out_.append(q, 4);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], rest == 2 ? kBase64[(v >> 6) & 63] : '=', '='};
    out_.append(q, 4);
  }
  out_.push_back('"');
  needComma_ = true;
}

}  // namespace json
