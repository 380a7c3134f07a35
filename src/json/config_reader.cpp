#include "json/config_reader.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace json {

namespace {

// The parser quotes the token it stopped at ("; last read: '...'", "number
// overflow parsing '...'"), which may be part of a password; the position and
// the reason are enough. The token is the one handed to parse_error, so it is
// cut out exactly, whatever it contains.
std::string withoutInputEcho(std::string message, const std::string& token) {
  const std::string quoted = "'" + token + "'";
  for (const std::string& echo : {"; last read: " + quoted, " parsing " + quoted}) {
    if (const auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
  }
  // Should a message take another shape, everything from the echo on goes.
  if (const auto at = message.find("; last read: "); at != std::string::npos) message.erase(at);
  return message;
}

// Next folded unit of a key: ASCII letters lower-cased, the two non-ASCII
// characters that fold to ASCII letters mapped to them, other bytes as they are.
unsigned char nextFolded(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';  // U+212A KELVIN SIGN
  }
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';  // U+017F LATIN SMALL LETTER LONG S
  }
  ++i;
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

using Staged = std::variant<std::string, std::int64_t, bool>;

// SAX receiver. Values of the top-level object are staged and applied only
// once the whole text has parsed, so a syntax error changes no field.
class Filler {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  explicit Filler(std::span<const FieldBinding> fields) : fields_(fields), staged_(fields.size()) {}

  bool null() {
    current_.reset();  // a member null leaves its field unchanged; a top-level one fills nothing
    return true;
  }
  bool boolean(bool v) {
    if (memberValue() && current_ && std::holds_alternative<bool*>(fields_[*current_].target)) {
      staged_[*current_] = v;
      current_.reset();
      return true;
    }
    return scalar("bool");
  }
  bool number_integer(number_integer_t v) {
    if (memberValue() && current_) {
      stageInteger(v);
      return true;
    }
    return scalar("number");
  }
  bool number_unsigned(number_unsigned_t v) {
    if (memberValue() && current_ && v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      stageInteger(static_cast<std::int64_t>(v));
      return true;
    }
    return scalar("number");
  }
  // Values never appear in messages: the file holds passwords.
  bool number_float(number_float_t, const string_t&) { return scalar("number"); }
  bool string(string_t& v) {
    if (memberValue() && current_ && std::holds_alternative<std::string*>(fields_[*current_].target)) {
      staged_[*current_] = std::move(v);
      current_.reset();
      return true;
    }
    return scalar("string");
  }
  bool binary(binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) {
    if (depth_ > 0) scalar("object");  // a member value: mismatch if bound
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    scalar("array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(string_t& k) {
    if (depth_ != 1) return true;
    current_.reset();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == k) {
        current_ = i;
        break;
      }
    }
    if (!current_) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (equalFoldKey(k, fields_[i].key)) {
          current_ = i;
          break;
        }
      }
    }
    if (current_) currentKey_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    syntaxError_ = withoutInputEcho(ex.what(), lastToken);
    return false;
  }

  const std::optional<std::string>& syntaxError() const { return syntaxError_; }
  const util::Error& firstMismatch() const { return mismatch_; }

  void apply() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!staged_[i]) continue;
      if (auto* s = std::get_if<std::string*>(&fields_[i].target)) {
        **s = std::move(std::get<std::string>(*staged_[i]));
      } else if (auto* b = std::get_if<bool*>(&fields_[i].target)) {
        **b = std::get<bool>(*staged_[i]);
      } else {
        *std::get<std::int64_t*>(fields_[i].target) = std::get<std::int64_t>(*staged_[i]);
      }
    }
  }

 private:
  // True when the value being reported is a member of the top-level object.
  bool memberValue() const { return depth_ == 1; }

  void stageInteger(std::int64_t v) {
    if (std::holds_alternative<std::int64_t*>(fields_[*current_].target)) {
      staged_[*current_] = v;
      current_.reset();
    } else {
      scalar("number");
    }
  }

  // A value that the bound field cannot take, or a top-level non-object.
  bool scalar(const std::string& what) {
    if (depth_ == 0) {
      mismatch("json: cannot read " + what + " into an object");
    } else if (memberValue() && current_) {
      const auto& target = fields_[*current_].target;
      std::string msg = "json: cannot read " + what + " into key ";
      appendQuoted(msg, currentKey_);
      msg += std::holds_alternative<std::string*>(target) ? ": expected a string"
             : std::holds_alternative<bool*>(target)      ? ": expected true or false"
                                                          : ": expected a signed 64-bit integer";
      mismatch(std::move(msg));
      current_.reset();
    }
    return true;
  }

  void mismatch(std::string msg) {
    if (!mismatch_) mismatch_ = util::Error(std::move(msg));
  }

  std::span<const FieldBinding> fields_;
  std::vector<std::optional<Staged>> staged_;
  int depth_ = 0;
  std::optional<std::size_t> current_;  // binding selected by the last key at depth 1
  std::string currentKey_;
  std::optional<std::string> syntaxError_;
  util::Error mismatch_;
};

}  // namespace

bool equalFoldKey(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

util::Error readObjectInto(std::string_view text, std::span<const FieldBinding> fields) {
  // The parser would skip a byte-order mark silently; here it is content.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return util::Error("json: invalid character U+FEFF (byte-order mark) looking for beginning of value");
  }
  try {
    Filler filler(fields);
    const char* first = text.data();
    const bool ok = nlohmann::json::sax_parse(first, first + text.size(), &filler);
    if (!ok || filler.syntaxError()) {
      return util::Error(filler.syntaxError().value_or("json: syntax error"));
    }
    filler.apply();
    return filler.firstMismatch();
  } catch (const std::exception& e) {
    return util::Error(std::string("json: ") + e.what());
  }
}

}  // namespace json
