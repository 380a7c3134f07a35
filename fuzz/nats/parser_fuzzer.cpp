// Feeds arbitrary bytes to the protocol parser in arbitrary pieces. The first
// bytes choose the piece sizes, so that split control lines and bodies are
// explored as well as whole ones.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nats/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  nats::ParserLimits limits;
  limits.maxControlLine = 256;
  limits.maxInfoLine = 4096;
  limits.maxPayload = 1 + data[1] * 64;
  nats::Parser parser(limits);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  bool failedBefore = false;
  while (!rest.empty()) {
    const std::size_t n = rest.size() < piece ? rest.size() : piece;
    parser.feed(rest.substr(0, n));
    rest.remove_prefix(n);
    while (auto item = parser.next()) {
      if (failedBefore) __builtin_trap();  // nothing may come out after a failure
      if (item->kind == nats::Item::Kind::Msg) {
        if (static_cast<std::int64_t>(item->message.headers.size() + item->message.payload.size()) > limits.maxPayload) {
          __builtin_trap();
        }
        (void)nats::headersDecode(item->message.headers);
      }
    }
    failedBefore = parser.failed();
  }
  return 0;
}
