#include "log/level.h"

#include <string>

#include "util/quote.h"

namespace logging {

Level levelFromText(std::string_view text) {
  // Only characters whose lower case is ASCII can lead to a level name: A-Z,
  // U+0130 (dotted capital I, simple lower case 'i') and U+212A (Kelvin sign,
  // 'k'). Any other non-ASCII character, or a byte that is not UTF-8, rules
  // out every name.
  std::string lower;
  lower.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = util::decodeUtf8(text, cp);
    if (len == 0) return Level::Info;
    text.remove_prefix(len);
    if (cp >= 'A' && cp <= 'Z') {
      lower.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if (cp < 0x80) {
      lower.push_back(static_cast<char>(cp));
    } else if (cp == 0x130) {
      lower.push_back('i');
    } else if (cp == 0x212a) {
      lower.push_back('k');
    } else {
      return Level::Info;
    }
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Level::Info;
}

std::string_view plainWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string_view colouredWord(Level level) {
  switch (level) {
    case Level::Panic: return "PANI";
    case Level::Fatal: return "FATA";
    case Level::Error: return "ERRO";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
    case Level::Trace: return "TRAC";
  }
  return "UNKN";
}

int colourNumber(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    case Level::Debug:
    case Level::Trace: return 37;
  }
  return 37;
}

}  // namespace logging
