#pragma once
// Reads one JSON object into caller-owned fields, for configuration files.
// Knows nothing of the fields' meaning: the caller lists key and target.
//
// Rules:
// - The text is exactly one JSON value with only white space around it; a
//   UTF-8 byte-order mark is content and so a syntax error.
// - A key of the document selects the binding with exactly that key; failing
//   that, the first binding (in the order given) that equals it regardless of
//   letter case (ASCII, plus U+212A KELVIN SIGN ~ k and U+017F LONG S ~ s).
//   Keys that select nothing are ignored with their values; nested objects
//   are never searched.
// - The last occurrence of a key wins; null leaves the field unchanged. A
//   top-level null fills nothing and is no error; any other top-level value
//   that is not an object is an error.
// - A string field takes a JSON string. An integer field takes a JSON number
//   written as an integer (no fraction, no exponent) within int64. A boolean
//   field takes true or false.
// - A value of the wrong type is an error naming the key as written in the
//   document and the expected type; the other fields are still filled, and
//   the error returned is the first such mismatch.
// - On a syntax error no field is changed and the parser's own message is
//   returned.
//
// Thread-compatible: concurrent calls are fine when they fill distinct fields.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace json {

struct FieldBinding {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

[[nodiscard]] util::Error readObjectInto(std::string_view text, std::span<const FieldBinding> fields);

// Key comparison used by readObjectInto when no key matches exactly.
bool equalFoldKey(std::string_view a, std::string_view b);

}  // namespace json
