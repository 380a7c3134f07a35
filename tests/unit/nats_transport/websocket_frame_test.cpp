/*
 * Pins down the byte-level half of the WebSocket client: the upgrade request, the check of the
 * server's answer, the encoding of client frames and the incremental decoding of server frames.
 * Client frames are checked by decoding them again with the separate decoder in ws_test_util.h,
 * and server frames are built by its encoder, so the code under test is not its own judge.
 * Decoding goes through FrameReader, which keeps its state between feeds and appends to the data
 * and control lists the caller passes in. Errors are values that convert to true on failure, so
 * EXPECT_FALSE on a call means success.
 */
#include "nats/transport/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_test_util.h"

namespace nats::transport::ws {
namespace {

using transport::testing::decodeClientFrames;
using transport::testing::finBinary;
using transport::testing::serverFrame;

// The expected values must stay literal. FakeStream answers upgrades with the same acceptKey, so a
// wrong result there would agree with itself in the stream tests and only show here.
TEST(WebSocketHandshake, AcceptKeyAndBase64MatchKnownVectors) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // RFC 4648, section 10: every padding length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // One worked case: "f" is 0x66, bits 01100110, which split into 011001 (25, Z) and 10 padded to
  // 100000 (32, g), then two pad characters, giving "Zg==".
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

TEST(WebSocketHandshake, RequestCarriesTheUpgradeHeaders) {
  WebSocketOptions o;
  o.host = "example.test:8443";
  o.pathAndQuery = "/nats?a=1";
  o.secure = true;
  std::string r = upgradeRequest(o, "KEY==");
  // rfind with position 0 can match only at index 0, so this is a starts-with test that does not
  // search the rest of the text.
  EXPECT_EQ(r.rfind("GET /nats?a=1 HTTP/1.1\r\n", 0), 0u) << r;
  for (const char* line : {"\r\nHost: example.test:8443\r\n", "\r\nUpgrade: websocket\r\n",
                           "\r\nConnection: Upgrade\r\n", "\r\nSec-WebSocket-Key: KEY==\r\n",
                           "\r\nSec-WebSocket-Version: 13\r\n", "\r\nOrigin: https://example.test:8443\r\n"}) {
    EXPECT_NE(r.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  // The first blank line must also be the last four bytes. An earlier one would end the head too
  // soon, and a later byte would be read by the server as frame data.
  EXPECT_EQ(r.find("\r\n\r\n"), r.size() - 4);

  // An empty path must become "/", because a request line without a target is not valid HTTP.
  o.pathAndQuery.clear();
  EXPECT_EQ(upgradeRequest(o, "K").rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST(WebSocketHandshake, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Carries its own line end, so a row adds just one more "\r\n" to finish the head.
  const std::string good = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string head;
    std::string error;  // empty: accepted; else a part of the error text
  };
  // Rows with several faults also fix the order of the checks: the 400 answer lacks the upgrade
  // headers too, yet must be reported by its status. Status 1010 catches a comparison of the first
  // three digits only. The last row gives its length explicitly because the literal contains a
  // NUL, and expects unprintable bytes to be escaped in the message.
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + "\r\n", ""},
      // Header names and the Upgrade value are case-insensitive; Connection is a token list.
      {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n" + good + "\r\n", ""},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "unexpected status \"HTTP/1.1 400 Bad Request\""},
      {"HTTP/1.1 1010 Odd\r\n\r\n", "unexpected status"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + good + "\r\n", "Upgrade: websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + good + "\r\n",
       "Upgrade: websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + good + "\r\n", "Connection: Upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "missing Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "invalid Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good +
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "extension that was not offered"},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon here\r\n\r\n", "malformed header line"},
      {"INFO {\"server_id\":\"x\"}\r\n\r\n", "not an HTTP response: \"INFO {\"server_id\":\"x\"}\""},
      {std::string("\x16\x03\x01\x00", 4) + "\r\n\r\n", "not an HTTP response: \"\\x16\\x03\\x01\\x00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    util::Error err = checkUpgradeResponse(c.head, key);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind("websocket: handshake failed: ", 0), 0u) << err.message();
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
  // A prefix of "HTTP/" is not yet wrong; the first wrong byte is.
  EXPECT_FALSE(checkResponseStart(""));
  EXPECT_FALSE(checkResponseStart("HTT"));
  EXPECT_TRUE(checkResponseStart("HTX"));
  EXPECT_TRUE(checkResponseStart("-ERR"));
}

TEST(WebSocketFrames, ClientFramesUseEachLengthFormAndAreMasked) {
  const std::array<unsigned char, 4> mask = {0x12, 0x34, 0x56, 0x78};
  struct Case {
    std::size_t len;
    std::size_t headerLen;  // 2 + extended length + 4 mask bytes
  };
  // The lengths sit on both sides of each change of form: up to 125 fits the second byte (2 + 4 =
  // 6), 126 to 65535 adds two bytes (8), and from 65536 eight bytes are added (14). 100003 is not
  // a multiple of 4, so the mask ends partway through its last round.
  for (Case c : {Case{0, 6}, Case{1, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14},
                 Case{100003, 14}}) {
    SCOPED_TRACE(c.len);
    std::string payload(c.len, '\0');
    // Neighbouring bytes differ (3, 10, 17, ...), so a shifted or dropped byte changes the
    // comparison, which a constant fill would hide.
    for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    // The encoder must append behind what the buffer already holds; these six bytes are skipped
    // again before decoding.
    std::string out = "prefix";
    appendClientFrame(out, Opcode::kBinary, payload, mask);
    ASSERT_EQ(out.size(), 6 + c.headerLen + c.len);
    // Starts at a wrong value, so the 0 expected below can only come from the decoder.
    std::size_t rest = 99;
    auto frames = decodeClientFrames(std::string_view(out).substr(6), &rest);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(rest, 0u);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[0].op, 2u);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].mask, "\x12\x34\x56\x78");
    EXPECT_EQ(frames[0].payload, payload);
    // Masking really changed the bytes on the wire.
    if (c.len >= 8) {
      EXPECT_NE(out.substr(6 + c.headerLen), payload);
    }
  }
}

// Feeds the input split at every chunk size and checks each gives the same result.
struct Decoded {
  std::string data;
  std::vector<ControlFrame> controls;
  std::string error;
};

// Feeds one reader piece by piece and stops at the first error, keeping whatever was decoded
// before it. The chunk size must not be 0, or the loop would never advance.
Decoded decodeInChunks(std::string_view in, std::size_t chunk) {
  FrameReader r;
  Decoded d;
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    if (auto err = r.feed(in.substr(i, chunk), d.data, d.controls); err) {
      d.error = err.message();
      break;
    }
  }
  return d;
}

TEST(WebSocketFrames, ReassemblesFragmentsAroundControlFramesAtAnySplit) {
  std::string big(70000, 'b');
  std::string in = serverFrame(0x02, "INFO {") +        // binary, not final
                   serverFrame(0x89, "p1") +            // ping in the middle of the message
                   serverFrame(0x00, "\"k\":") +        // continuation, not final
                   serverFrame(0x8A, "") +              // empty pong
                   serverFrame(0x80, "1}\r\n") +        // final continuation
                   serverFrame(0x81, "PING\r\n") +      // a text frame counts as data too
                   serverFrame(0x82, big) +             // 64-bit length form
                   serverFrame(0x89, "");               // empty ping at the very end
  // Data payloads are joined into one byte stream: neither fragment nor message borders survive,
  // and control payloads go only to the control list.
  const std::string want = "INFO {\"k\":1}\r\nPING\r\n" + big;
  // A chunk of 1 breaks inside every header and extended length, while in.size() gives everything
  // in a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13},
                            std::size_t{4096}, in.size()}) {
    SCOPED_TRACE(chunk);
    Decoded d = decodeInChunks(in, chunk);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.data, want);
    ASSERT_EQ(d.controls.size(), 3u);
    EXPECT_EQ(d.controls[0].op, Opcode::kPing);
    EXPECT_EQ(d.controls[0].payload, "p1");
    EXPECT_EQ(d.controls[1].op, Opcode::kPong);
    // This ping has no payload and nothing follows it, so the reader must report it as soon as its
    // header is complete instead of waiting for another byte.
    EXPECT_EQ(d.controls[2].op, Opcode::kPing);
    EXPECT_EQ(d.controls[2].payload, "");
  }
}

TEST(WebSocketFrames, CloseFrameEndsDecoding) {
  FrameReader r;
  std::string data;
  std::vector<ControlFrame> controls;
  // 0x03e8 is status 1000, high byte first. The literal is split because the b of "bye" is a hex
  // digit and would otherwise be read as part of the \xe8 escape.
  std::string in = finBinary("a") + serverFrame(0x88, "\x03\xe8" "bye") + finBinary("ignored");
  // A close is not an error: the feed succeeds, and the bytes after the close frame are dropped,
  // both in this call and in later ones.
  EXPECT_FALSE(r.feed(in, data, controls));
  EXPECT_TRUE(r.closeReceived());
  EXPECT_EQ(data, "a");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].payload, "\x03\xe8" "bye");
  EXPECT_FALSE(r.feed(finBinary("more"), data, controls));
  EXPECT_EQ(data, "a");
}

// Builds only a header, with a length that need not match any payload. 127 in the second byte
// leaves the mask bit clear and announces eight length bytes, high byte first: 67108865 becomes 00
// 00 00 00 04 00 00 01.
std::string with64BitLength(unsigned char first, std::uint64_t len) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>(127);
  for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((len >> s) & 0xFF);
  return f;
}

TEST(WebSocketFrames, ProtocolViolationsFailForGood) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The first byte of each frame holds FIN (0x80), three reserved bits (0x70) and the opcode
  // (0x0F). So 0xC2 is a final binary frame with RSV1 set, 0x09 a ping without FIN, and 0x80 a
  // final continuation.
  const std::vector<Case> cases = {
      {"reserved data opcode", serverFrame(0x83, "x"), "reserved opcode 3"},
      {"reserved control opcode", serverFrame(0x8B, ""), "reserved opcode 11"},
      {"RSV1 (compression not negotiated)", serverFrame(0xC2, "x"), "reserved bits set"},
      {"masked server frame", std::string("\x82\x81\x01\x02\x03\x04x", 7), "masked frame from server"},
      {"absurd length", with64BitLength(0x82, (64u << 20) + 1), "frame payload of 67108865 bytes exceeds"},
      {"length with the top bit set", with64BitLength(0x82, 0x8000000000000000ull), "exceeds the limit"},
      {"control frame too long", serverFrame(0x89, std::string(126, 'p')), "control frame payload of 126"},
      {"fragmented ping", serverFrame(0x09, "p"), "fragmented control frame"},
      {"continuation without a start", serverFrame(0x80, "x"), "continuation frame without a message"},
      {"new message inside a fragmented one", serverFrame(0x02, "a") + serverFrame(0x82, "b"),
       "new data frame inside a fragmented message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict must not depend on whether the header arrives byte by byte or at once.
    for (std::size_t chunk : {std::size_t{1}, c.input.size()}) {
      Decoded d = decodeInChunks(c.input, chunk);
      EXPECT_EQ(d.error.rfind("websocket: ", 0), 0u) << d.error;
      EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
    }
    // Stays failed, even for valid input afterwards.
    FrameReader r;
    std::string data;
    std::vector<ControlFrame> controls;
    ASSERT_TRUE(r.feed(c.input, data, controls));
    util::Error again = r.feed(finBinary("ok"), data, controls);
    ASSERT_TRUE(again);
    EXPECT_NE(again.message().find(c.error), std::string::npos);
    // Looks for "ok" and not for an empty string, since valid data ahead of the fault, such as the
    // "a" of the last row, may already have been delivered.
    EXPECT_EQ(data.find("ok"), std::string::npos);
  }
}

TEST(WebSocketFrames, DeclaredLengthReservesNothingTheInputDidNotBring) {
  FrameReader r;
  std::string data;
  std::vector<ControlFrame> controls;
  // The largest allowed frame, of which only ten bytes ever arrive.
  std::string in = with64BitLength(0x82, 64u << 20) + "0123456789";
  // 64 << 20 is exactly the limit and is accepted; one byte more is refused in the table above.
  // Payload is handed out as it arrives, without waiting for the frame to be complete.
  EXPECT_FALSE(r.feed(in, data, controls));
  EXPECT_EQ(data, "0123456789");
  // The peer chooses the declared length, so reserving by it would let a ten-byte message cost 64
  // MiB.
  EXPECT_LT(data.capacity(), 4096u);
}

}  // namespace
}  // namespace nats::transport::ws
