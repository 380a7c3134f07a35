#pragma once
// WebSocket wire format for the client side: the upgrade handshake texts and
// the frame codec. No I/O here, so every rule can be checked with plain bytes.
// Value types; one thread at a time per FrameReader.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nats/transport/dial.h"
#include "util/error.h"

namespace nats::transport::ws {

// Larger declared payloads fail the stream; a NATS message is far below this.
inline constexpr std::uint64_t kMaxFramePayload = 64u << 20;
// Control frames carry at most this much (RFC 6455 5.5).
inline constexpr std::size_t kMaxControlPayload = 125;

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

std::string base64Encode(std::string_view bytes);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64(SHA-1(key + GUID)).
std::string acceptKey(std::string_view clientKey);

// The GET request head, ending with the blank line.
std::string upgradeRequest(const WebSocketOptions& options, std::string_view clientKey);

// Checks a complete response head (status line up to and including the blank
// line): status 101, Upgrade and Connection, and the accept key.
[[nodiscard]] util::Error checkUpgradeResponse(std::string_view head, std::string_view clientKey);

// Rejects early what cannot become an HTTP response, so a server that speaks
// another protocol fails at once instead of at the deadline. `partial` is the
// start of the response head received so far.
[[nodiscard]] util::Error checkResponseStart(std::string_view partial);

// Appends one final (FIN) client frame, payload masked with `mask`.
void appendClientFrame(std::string& out, Opcode op, std::string_view payload,
                       const std::array<unsigned char, 4>& mask);

struct ControlFrame {
  Opcode op;
  std::string payload;
};

// Decodes server frames incrementally from arbitrary splits of the input.
// Payload bytes of text, binary and continuation frames go straight to the
// caller's buffer as they arrive, so memory follows the input actually received,
// never a declared length.
class FrameReader {
 public:
  // Consumes `in`. Data bytes are appended to `data`, each complete control frame
  // to `controls`. After a close frame the rest of the input is ignored. The first
  // protocol violation fails this call and every later one.
  [[nodiscard]] util::Error feed(std::string_view in, std::string& data, std::vector<ControlFrame>& controls);

  bool closeReceived() const { return closeReceived_; }

 private:
  util::Error parseHeader();
  util::Error fail(std::string text);

  std::array<unsigned char, 14> header_{};
  std::size_t headerLen_ = 0;
  bool inPayload_ = false;
  Opcode op_ = Opcode::kBinary;
  std::uint64_t remaining_ = 0;
  bool fragmented_ = false;  // a data message has started and not yet finished
  std::string control_;
  bool closeReceived_ = false;
  util::Error error_;
};

}  // namespace nats::transport::ws
