// The configuration reader on arbitrary bytes: it must never crash, and a
// syntax error must leave every field as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string kSentinel = "unset";
  std::string host = kSentinel, user = kSentinel, dbname = kSentinel, key = kSentinel;
  std::int64_t port = -1;
  const json::FieldBinding fields[] = {
      {"host", &host}, {"port", &port}, {"user", &user}, {"dbname", &dbname}, {"key", &key},
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const util::Error err = json::readObjectInto(text, fields);
  if (err && err.message().find("cannot read") == std::string::npos) {
    // Syntax errors (the parser's own, or the byte-order mark) fill nothing.
    if (host != kSentinel || user != kSentinel || dbname != kSentinel || key != kSentinel || port != -1) {
      std::abort();
    }
  }
  return 0;
}
