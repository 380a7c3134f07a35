#pragma once
// The quoted form of a text, shared by the flag parser's messages and the
// plain log form. Pure function; safe for concurrent use.

#include <string>
#include <string_view>

namespace util {

// Returns text between double quotes with:
//   \\ and \" escaped; \a \b \f \n \r \t \v for those controls;
//   \xHH (lower-case hex) for other bytes below 0x20, for 0x7f and for every
//   byte that is not part of a well-formed UTF-8 sequence (overlong forms,
//   encoded surrogates and values above U+10FFFF are not well-formed; each bad
//   byte is escaped on its own and decoding resumes at the next byte);
//   \uHHHH, or \UHHHHHHHH above U+FFFF, for other non-printable characters;
//   printable characters as they are, also beyond ASCII.
// Printable means a letter, mark, number, punctuation or symbol (Unicode 14
// general categories L*, M*, N*, P*, S*) or U+0020. Other spaces (U+00A0,
// U+2028, ...), controls, format characters (U+00AD, U+200B, U+FEFF, ...),
// private-use and unassigned code points are not.
std::string quote(std::string_view text);

// Appends quote(text) to out.
void appendQuoted(std::string& out, std::string_view text);

// True when the code point is printable in the sense above.
bool isPrintable(char32_t cp);

// Decodes one well-formed UTF-8 sequence at the start of text. Returns its
// length (1..4) and stores the code point, or returns 0 when the first byte
// does not begin a well-formed sequence (text empty included).
std::size_t decodeUtf8(std::string_view text, char32_t& cp);

}  // namespace util
