#pragma once
// Incremental parser of what a NATS server sends. Does no I/O: feed bytes as
// they arrive, then pull complete items until none is left. After the first
// error it stays failed and yields nothing more; the link is then dropped.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nats/message.h"
#include "util/error.h"

namespace nats {

struct ParserLimits {
  std::size_t maxControlLine = 16 * 1024;   // MSG, HMSG, -ERR, ... lines
  std::size_t maxInfoLine = 1024 * 1024;    // INFO carries the cluster's URLs and can be long
  std::int64_t maxPayload = 64 * 1024 * 1024;  // until the server announces its max_payload
};

struct Item {
  enum class Kind { Info, Msg, Ping, Pong, Ok, Err };
  Kind kind = Kind::Ping;
  std::string text;           // Info: the JSON object; Err: the text after "-ERR", raw
  std::uint64_t sid = 0;      // Msg
  Message message;            // Msg
  bool badHeaders = false;    // Msg with a header block that does not decode
};

// True when block is a well-formed header block: "NATS/1.0" status line, then
// "Key: Value" lines, then an empty line.
bool headersDecode(std::string_view block);

class Parser {
 public:
  explicit Parser(ParserLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // The next complete item, or nullopt when more bytes are needed or the
  // parser has failed.
  std::optional<Item> next();

  bool failed() const { return static_cast<bool>(error_); }
  const util::Error& error() const { return error_; }
  // Applies to MSG/HMSG sizes declared after the call.
  void setMaxPayload(std::int64_t maxPayload) { limits_.maxPayload = maxPayload; }
  // Bytes fed but not consumed yet.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

 private:
  std::optional<Item> fail(std::string message);
  std::optional<Item> parseLine(std::string_view line, std::size_t consumed);

  ParserLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;        // start of the unconsumed bytes
  std::size_t scanned_ = 0;    // bytes after pos_ known to hold no line feed
  util::Error error_;
  // A MSG/HMSG whose control line is parsed and whose body is awaited.
  std::optional<Item> body_;
  std::size_t headerBytes_ = 0;
  std::size_t totalBytes_ = 0;
};

}  // namespace nats
