/*
 * Cuts the server's byte stream into control lines and message bodies and turns each complete one
 * into an Item. feed() appends to buf_, and next() works in one of two modes: while body_ is set
 * it waits for the announced body bytes, otherwise it looks for a line feed and hands the line to
 * parseLine(). A MSG or HMSG line yields no Item by itself; it sets body_ and re-enters next().
 * pos_ moves forward as input is consumed, and scanned_ counts from it.
 */
#include "nats/parser.h"

#include <array>
#include <charconv>
#include <cstring>

namespace nats {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only word is folded, so verb must be passed in upper case.
bool equalsUpper(std::string_view word, std::string_view verb) {
  if (word.size() != verb.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (upper(word[i]) != verb[i]) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits blank-separated arguments; false when there are more than out.size().
bool splitArgs(std::string_view s, std::array<std::string_view, 5>& out, std::size_t& count) {
  count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // A sixth word ends here, before it could be written past the end of out.
    if (count == out.size()) return false;
    out[count++] = s.substr(start, i - start);
  }
  return true;
}

// Accepts nothing but decimal digits: from_chars takes no sign or blank for an unsigned type, the
// end check refuses "12x", and a number beyond 64 bits sets ec.
bool parseNumber(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool headersDecode(std::string_view block) {
  constexpr std::string_view kVersion = "NATS/1.0";
  if (block.substr(0, kVersion.size()) != kVersion) return false;
  // The shortest block is 12 bytes: the version and two CRLFs. Because the block is known to end
  // in a double CRLF, the find() calls below always succeed.
  if (block.size() < kVersion.size() + 4 || block.substr(block.size() - 4) != "\r\n\r\n") return false;
  std::size_t lineEnd = block.find("\r\n");
  // The status line: the version, optionally followed by a blank and a status.
  const std::string_view status = block.substr(kVersion.size(), lineEnd - kVersion.size());
  // "NATS/1.0 503" passes, "NATS/1.01" does not.
  if (!status.empty() && !isSpace(status.front())) return false;
  std::size_t pos = lineEnd + 2;
  while (true) {
    lineEnd = block.find("\r\n", pos);
    const std::string_view line = block.substr(pos, lineEnd - pos);
    // The first empty line must also be the last: a bare status line gives lineEnd 10, and 10 + 2
    // equals the size of 12.
    if (line.empty()) return lineEnd + 2 == block.size();
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return false;
    if (!isSpace(line.front())) {  // a continuation line needs no key
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      for (char c : line.substr(0, colon)) {
        // The cast keeps bytes from 0x80 up from comparing as negative, so non-ASCII keys pass
        // while control characters fail.
        if (isSpace(c) || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
      }
    }
    pos = lineEnd + 2;
  }
}

void Parser::feed(std::string_view bytes) {
  if (failed()) return;
  // Consumed bytes are dropped here rather than in next(). The second case waits until more than
  // half of buf_ is consumed, so that erase() moves fewer bytes than it discards.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Item> Parser::fail(std::string message) {
  error_ = util::Error("nats: protocol error: " + std::move(message));
  buf_.clear();
  pos_ = 0;
  body_.reset();
  return std::nullopt;
}

std::optional<Item> Parser::next() {
  if (failed()) return std::nullopt;
  const std::size_t available = buf_.size() - pos_;
  if (body_) {
    // The body is followed by a CRLF that the announced size leaves out: size 5 needs 7 bytes.
    if (available < totalBytes_ + 2) return std::nullopt;
    const char* data = buf_.data() + pos_;
    if (data[totalBytes_] != '\r' || data[totalBytes_ + 1] != '\n') return fail("message body not terminated by CRLF");
    Item item = std::move(*body_);
    // Moving from an optional leaves it engaged; without the reset the next call would expect
    // another body.
    body_.reset();
    item.message.headers.assign(data, headerBytes_);
    item.message.payload.assign(data + headerBytes_, totalBytes_ - headerBytes_);
    if (headerBytes_ > 0) item.badHeaders = !headersDecode(item.message.headers);
    pos_ += totalBytes_ + 2;
    return item;
  }

  const char* start = buf_.data() + pos_;
  // Resumes behind the bytes searched by earlier calls, so a line arriving in small pieces is not
  // rescanned from its start.
  const void* nl = std::memchr(start + scanned_, '\n', available - scanned_);
  const std::size_t limit =
      (available >= 4 && equalsUpper(std::string_view(start, 4), "INFO")) ? limits_.maxInfoLine : limits_.maxControlLine;
  if (nl == nullptr) {
    scanned_ = available;
    // Fails even without a line feed, which bounds how much an endless line can buffer.
    if (available > limit) return fail("control line too long");
    return std::nullopt;
  }
  const std::size_t consumed = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
  if (consumed - 1 > limit) return fail("control line too long");
  std::string_view line(start, consumed - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return parseLine(line, consumed);
}

std::optional<Item> Parser::parseLine(std::string_view line, std::size_t consumed) {
  // line points into buf_, which stays unchanged until the next feed().
  pos_ += consumed;
  // scanned_ described the old pos_; kept, it could make the next search skip a line feed.
  scanned_ = 0;
  std::size_t verbEnd = 0;
  while (verbEnd < line.size() && !isSpace(line[verbEnd])) ++verbEnd;
  const std::string_view verb = line.substr(0, verbEnd);
  const std::string_view rest = line.substr(verbEnd);
  Item item;

  if (equalsUpper(verb, "MSG") || equalsUpper(verb, "HMSG")) {
    const bool withHeaders = verb.size() == 4;
    std::array<std::string_view, 5> args;
    std::size_t n = 0;
    if (!splitArgs(rest, args, n)) return fail("too many arguments in " + std::string(verb));
    const std::size_t fixed = withHeaders ? 4 : 3;
    if (n != fixed && n != fixed + 1) return fail("wrong number of arguments in " + std::string(verb));
    const bool hasReply = n == fixed + 1;
    std::uint64_t sid = 0;
    std::uint64_t headerBytes = 0;
    std::uint64_t totalBytes = 0;
    if (!parseNumber(args[1], sid)) return fail("bad subscription id in " + std::string(verb));
    if (withHeaders) {
      // The sizes are read from the end because an optional reply shifts them: in "HMSG a 1 r 12
      // 17" they are args[3] and args[4], leaving 17 - 12 = 5 payload bytes. Refusing headerBytes
      // > totalBytes keeps that subtraction from wrapping.
      if (!parseNumber(args[n - 2], headerBytes) || !parseNumber(args[n - 1], totalBytes) || headerBytes > totalBytes) {
        return fail("bad sizes in HMSG");
      }
    } else if (!parseNumber(args[n - 1], totalBytes)) {
      return fail("bad size in MSG");
    }
    // Checked before any of the body is awaited.
    if (totalBytes > static_cast<std::uint64_t>(limits_.maxPayload)) return fail("message larger than the maximum payload");
    item.kind = Item::Kind::Msg;
    item.sid = sid;
    item.message.subject.assign(args[0]);
    if (hasReply) item.message.reply.assign(args[2]);
    body_ = std::move(item);
    headerBytes_ = static_cast<std::size_t>(headerBytes);
    totalBytes_ = static_cast<std::size_t>(totalBytes);
    // The body may already be buffered. With body_ set, this call takes the body branch and does
    // not come back here.
    return next();
  }
  if (equalsUpper(verb, "PING") || equalsUpper(verb, "PONG") || equalsUpper(verb, "+OK")) {
    if (!trimSpaces(rest).empty()) return fail("unexpected arguments to " + std::string(verb));
    item.kind = upper(verb[0]) == '+' ? Item::Kind::Ok : (upper(verb[1]) == 'I' ? Item::Kind::Ping : Item::Kind::Pong);
    return item;
  }
  if (equalsUpper(verb, "-ERR")) {
    item.kind = Item::Kind::Err;
    item.text.assign(rest);
    return item;
  }
  if (equalsUpper(verb, "INFO")) {
    item.kind = Item::Kind::Info;
    item.text.assign(trimSpaces(rest));
    return item;
  }
  // Copied and cut to 32 bytes, since fail() clears the buffer that line points into. An empty
  // line ends up here too.
  std::string shown(line.substr(0, 32));
  return fail("unexpected line '" + shown + "'");
}

}  // namespace nats
