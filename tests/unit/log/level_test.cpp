/*
 * Checks the mapping from configuration text to a log level, and from a level to its number, its
 * words and its terminal colour. Both tests walk a table and call stateless functions, so rows can
 * be added in any order.
 */
#include "log/level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using logging::Level;

TEST(Level, FromTextAcceptsLevelNamesInAnyCase) {
  // Unknown text is not an error but selects Info, so a misspelt level goes unreported. The
  // literals split after \xb0 and \xa9 keep the following letter from being read as another hex
  // digit, and the explicit length 6 keeps the NUL in the last text.
  const std::vector<std::pair<std::string, Level>> cases = {
      {"panic", Level::Panic},
      {"FATAL", Level::Fatal},
      {"Error", Level::Error},
      {"warn", Level::Warn},
      {"warning", Level::Warn},
      {"WARNING", Level::Warn},
      {"info", Level::Info},
      {"INFO", Level::Info},
      {"debug", Level::Debug},
      {"DEBUG", Level::Debug},
      {"Debug", Level::Debug},
      {"dEbUg", Level::Debug},
      {"trace", Level::Trace},
      // Unicode lower case: dotted capital I becomes 'i'.
      {"PAN\xc4\xb0" "C", Level::Panic},
      {"WARN\xc4\xb0NG", Level::Warn},
      // No trimming, no prefixes, nothing else: all of these select info.
      {"", Level::Info},
      {" debug", Level::Info},
      {"debug ", Level::Info},
      {"debug\n", Level::Info},
      {"verbose", Level::Info},
      {"-version", Level::Info},
      {"warnings", Level::Info},
      {"deb", Level::Info},
      {"5", Level::Info},
      {"d\xc3\xa9" "bug", Level::Info},
      {"debu\xff", Level::Info},
      {std::string("debug\0", 6), Level::Info},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE("text: [" + text + "]");
    EXPECT_EQ(logging::levelFromText(text), level);
  }
}

TEST(Level, WordsAndColoursPerLevel) {
  struct Row {
    Level level;
    std::uint32_t number;
    const char* plain;
    const char* coloured;
    int colour;
  };
  // Lower numbers are more severe. The coloured word is always four letters, which keeps terminal
  // lines aligned, and the colours are ANSI foreground codes: 31 red, 33 yellow, 36 cyan, 37
  // white.
  const Row rows[] = {
      {Level::Panic, 0, "panic", "PANI", 31}, {Level::Fatal, 1, "fatal", "FATA", 31},
      {Level::Error, 2, "error", "ERRO", 31}, {Level::Warn, 3, "warning", "WARN", 33},
      {Level::Info, 4, "info", "INFO", 36},   {Level::Debug, 5, "debug", "DEBU", 37},
      {Level::Trace, 6, "trace", "TRAC", 37},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    EXPECT_EQ(static_cast<std::uint32_t>(row.level), row.number);
    EXPECT_EQ(logging::plainWord(row.level), row.plain);
    EXPECT_EQ(logging::colouredWord(row.level), row.coloured);
    EXPECT_EQ(logging::colourNumber(row.level), row.colour);
  }
}

}  // namespace
