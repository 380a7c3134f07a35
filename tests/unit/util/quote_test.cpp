#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

void expectQuoted(const std::vector<QuoteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input bytes: " + c.expected);
    EXPECT_EQ(util::quote(c.input), c.expected);
  }
}

TEST(Quote, EscapesAsciiSpecialsAndControls) {
  expectQuoted({
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", R"("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}")"},
  });
}

TEST(Quote, KeepsPrintableCharactersBeyondAscii) {
  expectQuoted({
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                          // letter
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK
      {"e\xcc\x81", "\"e\xcc\x81\""},                                // combining mark
      {"\xe2\x82\xac\xc2\xa7", "\"\xe2\x82\xac\xc2\xa7\""},          // symbol, punctuation
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600, above the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself is a symbol
      {"\xd9\xa3", "\"\xd9\xa3\""},                                  // Arabic-Indic digit three
  });
}

TEST(Quote, EscapesNonPrintableCodePoints) {
  expectQuoted({
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // last code point, a noncharacter
  });
}

TEST(Quote, EscapesEachByteOfMalformedUtf8) {
  expectQuoted({
      {"\xff", R"("\xff")"},
      {"\x80x", R"("\x80x")"},                          // lone continuation byte
      {"\xc3", R"("\xc3")"},                            // truncated at the end
      {"\xe2\x82" "a", R"("\xe2\x82a")"},               // truncated before ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},                    // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},    // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},            // resynchronises on the next lead byte
  });
}

TEST(Quote, DecodeUtf8ReportsLengthOrZero) {
  char32_t cp = 0;
  EXPECT_EQ(util::decodeUtf8("", cp), 0u);
  EXPECT_EQ(util::decodeUtf8("A", cp), 1u);
  EXPECT_EQ(cp, U'A');
  EXPECT_EQ(util::decodeUtf8("\xc3\xa9z", cp), 2u);
  EXPECT_EQ(cp, U'\u00e9');
  EXPECT_EQ(util::decodeUtf8("\xf0\x9f\x98\x80", cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(util::decodeUtf8("\xf0\x9f\x98", cp), 0u);
}

}  // namespace
