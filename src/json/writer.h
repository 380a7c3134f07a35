#pragma once
// Compact JSON writer for the stored inventories: no white space between
// tokens, exact string escapes and number forms, so that the same value always
// gives the same bytes.
//
// The writer appends to a caller's string and inserts the commas itself. It
// does not check the structure: the caller pairs begin/end calls, writes a key
// before every member value, and orders map keys itself (a std::map already
// iterates in byte order).
//
// Failure: number() and time() refuse values that have no JSON form; they then
// append nothing and leave the comma state as it was, so the text up to that
// point stays well-formed. Callers discard the whole text on any error anyway.
//
// One thread at a time; the target string must outlive the writer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time_point.h"

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();

  // An object member's key, as raw bytes (escaped like string()).
  void key(std::string_view raw);

  // A JSON string from raw bytes. Bytes that are not valid UTF-8 become
  // U+FFFD, one per byte.
  void string(std::string_view raw);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void boolean(bool v);
  void null();

  // Fails with "json: unsupported value: NaN" / "+Inf" / "-Inf".
  [[nodiscard]] util::Error number(double v);

  // "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, fraction without trailing zeros.
  // Fails when the year lies outside 0..9999.
  [[nodiscard]] util::Error time(util::TimePoint tp);

  // Standard alphabet with padding, as a JSON string.
  void base64(std::span<const std::uint8_t> bytes);

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
  }

  std::string& out_;
  // True when the next value or key follows a sibling and needs a comma.
  bool needComma_ = false;
};

// Appends raw as a quoted JSON string with the writer's escapes. Exposed for
// tests and for callers that build a string outside a Writer.
void appendQuoted(std::string& out, std::string_view raw);

// Appends the JSON form of a finite double. Fails like Writer::number, and
// then appends nothing.
[[nodiscard]] util::Error appendNumber(std::string& out, double v);

}  // namespace json
