#pragma once
// Log levels. A line is written when its level number is at most the logger's,
// so a higher setting shows more.

#include <cstdint>
#include <string_view>

namespace logging {

enum class Level : std::uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// The level named by text after Unicode lower-casing (no trimming): "panic",
// "fatal", "error", "warn" or "warning", "info", "debug", "trace". Any other
// text gives Info; that is not an error.
Level levelFromText(std::string_view text);

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; levels
// beyond Trace read as "unknown".
std::string_view plainWord(Level level);

// The plain word upper-cased and cut to four letters: "PANI" ... "TRAC".
std::string_view colouredWord(Level level);

// ANSI colour number of the coloured form: 31 red, 33 yellow, 36 cyan, 37 white.
int colourNumber(Level level);

}  // namespace logging
