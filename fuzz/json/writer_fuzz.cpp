// The writer's string escapes and number form on arbitrary bytes: the output
// must parse back, hold no raw control or HTML-sensitive bytes, and give back
// the input whenever the input was valid UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace {

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();  // throws on ill-formed UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string out;
  json::Writer w(out);
  w.string(input);

  for (unsigned char c : out) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (out.find("\xE2\x80\xA8") != std::string::npos || out.find("\xE2\x80\xA9") != std::string::npos) std::abort();

  const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) std::abort();
  if (validUtf8(input) && parsed.get<std::string>() != input) std::abort();

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    std::string num;
    const util::Error err = json::appendNumber(num, v);
    if (std::isfinite(v)) {
      if (err) std::abort();
      const double back = std::strtod(num.c_str(), nullptr);
      if (std::memcmp(&back, &v, sizeof v) != 0) std::abort();
    } else if (!err || !num.empty()) {
      std::abort();
    }
  }
  return 0;
}
