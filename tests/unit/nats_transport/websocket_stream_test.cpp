// The WebSocket stream over a scripted in-memory transport.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nats/transport/dial.h"
#include "ws_test_util.h"

namespace nats::transport {
namespace {

using testing::ClientFrame;
using testing::FakeStream;
using testing::FakeWire;
using testing::afterRequest;
using testing::decodeClientFrames;
using testing::finBinary;
using testing::serverFrame;

// The stream owns its FakeStream, but the wire is shared with the test, which can go on scripting
// it and read what was written after the handshake.
struct Opened {
  std::shared_ptr<FakeWire> wire;
  util::Result<std::unique_ptr<Stream>> stream;
};

// The whole handshake runs inside this call, so the wire must be scripted first. Chunks pushed
// beforehand still arrive after the 101, because FakeStream puts its answer at the front of the
// queue.
Opened open(std::shared_ptr<FakeWire> wire, Clock::time_point deadline = Clock::now() + std::chrono::seconds(5)) {
  WebSocketOptions o;
  o.host = "127.0.0.1:8080";
  auto s = startWebSocket(std::make_unique<FakeStream>(wire), o, deadline);
  return Opened{wire, std::move(s)};
}

// Reads until at least `want` bytes have come, and may return more if the last read overshoots. An
// error or end of stream just cuts the result short, so the caller's comparison fails. The small
// default buffer forces a payload to be handed out over several reads.
std::string readAll(Stream& s, std::size_t want, std::size_t bufSize = 7) {
  std::string got;
  std::vector<char> buf(bufSize);
  while (got.size() < want) {
    auto n = s.read(buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  return got;
}

// An incomplete frame at the end is dropped silently here; a test that cares must call
// decodeClientFrames with `rest`.
std::vector<ClientFrame> framesWritten(FakeWire& wire) { return decodeClientFrames(afterRequest(wire.writtenCopy())); }

TEST(WebSocketStream, DeliversSplitFragmentedDataAndAnswersPingsOnTheWay) {
  const std::string frames = serverFrame(0x02, "INFO {") + serverFrame(0x89, "p1") + serverFrame(0x80, "}\r\n") +
                             finBinary("PONG\r\n");
  for (std::size_t split : {std::size_t{1}, std::size_t{4}, frames.size()}) {
    SCOPED_TRACE(split);
    auto wire = std::make_shared<FakeWire>();
    // The first frame byte arrives together with the response head.
    wire->afterHead = frames.substr(0, 1);
    // Starts at 1 because byte 0 has already gone into afterHead.
    for (std::size_t i = 1; i < frames.size(); i += split) wire->push(frames.substr(i, split));
    auto [w, stream] = open(wire);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(readAll(**stream, 15), "INFO {}\r\nPONG\r\n");

    // The test itself writes nothing, so the only frame is the pong (opcode 0xA) that read() sent
    // on its own, repeating the ping's payload.
    auto written = framesWritten(*wire);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].op, 0xAu);
    EXPECT_TRUE(written[0].fin);
    EXPECT_TRUE(written[0].masked);
    EXPECT_EQ(written[0].payload, "p1");
  }
}

TEST(WebSocketStream, HandshakeUsesTheDeadlineAndAFreshKey) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  auto a = open(std::make_shared<FakeWire>(), deadline);
  ASSERT_TRUE(a.stream);
  {
    std::lock_guard lock(a.wire->m);
    // The deadline covers the handshake only; the stream is left without one.
    ASSERT_EQ(a.wire->deadlines.size(), 2u);
    EXPECT_EQ(a.wire->deadlines[0], deadline);
    EXPECT_EQ(a.wire->deadlines[1], std::nullopt);
  }
  auto b = open(std::make_shared<FakeWire>());
  ASSERT_TRUE(b.stream);
  auto keyOf = [](FakeWire& w) {
    std::string req = w.writtenCopy();
    // 19 is the length of "Sec-WebSocket-Key: ", so `at` points to the first character of the key.
    auto at = req.find("Sec-WebSocket-Key: ") + 19;
    return req.substr(at, req.find("\r\n", at) - at);
  };
  std::string ka = keyOf(*a.wire);
  EXPECT_EQ(ka.size(), 24u);  // 16 bytes in Base64
  EXPECT_NE(ka, keyOf(*b.wire));
}

TEST(WebSocketStream, HandshakeFailures) {
  struct Case {
    const char* name;
    std::string response;  // pushed verbatim instead of the 101
    bool eofAfter;
    std::string readError;
    std::string error;
  };
  const std::vector<Case> cases = {
      // No end of stream follows: a plain NATS port must fail from its first line, not at the deadline.
      {"plain NATS greeting", "INFO {\"server_id\":\"S\"}\r\n", false, "", "not an HTTP response: \"INFO {"},
      {"refused upgrade", "HTTP/1.1 403 Forbidden\r\n\r\n", false, "", "unexpected status \"HTTP/1.1 403 Forbidden\""},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm9wZQ==\r\n\r\n",
       false, "", "invalid Sec-WebSocket-Accept"},
      {"closed mid-head", "HTTP/1.1 101 Switch", true, "", "connection closed by the server"},
      {"closed before anything", "", true, "", "connection closed by the server"},
      {"endless head", "HTTP/1.1 101 OK\r\n" + std::string(20000, 'x'), false, "", "response head longer than"},
      {"transport error", "HTTP/1.1 1", false, "fake: connection reset", "fake: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<FakeWire>();
    // The fake still accepts and records the request but sends no 101, leaving the scripted
    // response as the only input.
    wire->answerUpgrade = false;
    // An empty chunk must not be queued: the fake would return 0 bytes for it, which reads as end
    // of stream.
    if (!c.response.empty()) wire->push(c.response);
    // Both this flag and readError take effect only once the chunks are used up, so the partial
    // head is read first.
    wire->eof = c.eofAfter;
    if (!c.readError.empty()) wire->readError = c.readError;
    auto [w, stream] = open(wire);
    ASSERT_FALSE(stream);
    // If a case without an end or error were not refused from its bytes alone, the next read would
    // time out in the fake with a different message and fail this check.
    EXPECT_NE(stream.error().message().find(c.error), std::string::npos) << stream.error().message();
  }
  auto wire = std::make_shared<FakeWire>();
  wire->writeError = "fake: broken pipe";
  auto [w, stream] = open(wire);
  ASSERT_FALSE(stream);
  // The whole message is compared: a transport error is passed on without a handshake prefix.
  EXPECT_EQ(stream.error().message(), "fake: broken pipe");
}

TEST(WebSocketStream, CloseFrameIsAnsweredAndEndsTheStream) {
  auto wire = std::make_shared<FakeWire>();
  wire->push(finBinary("abc") + serverFrame(0x88, "\x03\xe9" "going away"));
  auto [w, stream] = open(wire);
  ASSERT_TRUE(stream);
  EXPECT_EQ(readAll(**stream, 3), "abc");
  std::array<char, 16> buf{};
  // The end must be lasting and come from the stream itself. The wire has no eof set, so a read
  // that went down to it would return an error, not 0.
  for (int i = 0; i < 2; ++i) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
  }
  auto written = framesWritten(*wire);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].op, 0x8u);
  // The answer repeats only the status code, 0x03e9 or 1001, without the reason text, and is sent
  // once although read() was called again.
  EXPECT_EQ(written[0].payload, "\x03\xe9");
  // An Error that converts to true is a failure: no data may follow the close frame.
  EXPECT_TRUE((*stream)->write("PUB x 0\r\n\r\n"));
}

TEST(WebSocketStream, ProtocolFaultComesAfterTheDataBeforeItAndStays) {
  auto wire = std::make_shared<FakeWire>();
  // All three frames arrive in one chunk, so the fault is found along with "good". The stream has
  // to return the data first and keep the error for the next read.
  wire->push(finBinary("good") + serverFrame(0x83, "bad") + finBinary("never"));
  auto [w, stream] = open(wire);
  ASSERT_TRUE(stream);
  EXPECT_EQ(readAll(**stream, 4), "good");
  std::array<char, 16> buf{};
  for (int i = 0; i < 2; ++i) {
    auto n = (*stream)->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "websocket: reserved opcode 3");
  }
}

TEST(WebSocketStream, TransportEndAndErrorsPassThrough) {
  auto wire = std::make_shared<FakeWire>();
  wire->push(finBinary("x"));
  auto [w, stream] = open(wire);
  ASSERT_TRUE(stream);
  EXPECT_EQ(readAll(**stream, 1), "x");
  // Set only after "x" has been read. No other thread uses the wire here, so the fields are
  // changed without its lock.
  wire->readError = "fake: reset by peer";
  std::array<char, 4> buf{};
  auto n = (*stream)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "fake: reset by peer");

  wire->writeError = "fake: broken pipe";
  util::Error err = (*stream)->write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fake: broken pipe");

  // close() reaches the transport below.
  (*stream)->close();
  std::lock_guard lock(wire->m);
  EXPECT_TRUE(wire->closed);
}

TEST(WebSocketStream, WritesAreMaskedBinaryFramesWithFreshKeys) {
  auto [wire, stream] = open(std::make_shared<FakeWire>());
  ASSERT_TRUE(stream);
  const std::string big(70000, 'z');
  ASSERT_FALSE((*stream)->write(big));
  // The same payload goes out twice so that only the masking key can differ between the two
  // frames. Each write must give one final frame, even at 70000 bytes.
  ASSERT_FALSE((*stream)->write(big));
  ASSERT_FALSE((*stream)->write("PING\r\n"));
  auto frames = framesWritten(*wire);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.op, 2u);
    EXPECT_TRUE(f.masked);
  }
  EXPECT_EQ(frames[0].payload, big);
  EXPECT_EQ(frames[2].payload, "PING\r\n");
  EXPECT_NE(frames[0].mask, frames[1].mask);
}

// The fake drops its lock and yields after every three bytes, so only locking inside the stream
// can keep a pong and a data frame from mixing.
TEST(WebSocketStream, PongsFromTheReaderNeverSplitTheWritersFrames) {
  auto wire = std::make_shared<FakeWire>();
  // The transport takes each write in small pieces, as a busy socket would.
  wire->writePiece = 3;
  constexpr int kPings = 300;
  constexpr int kWrites = 300;
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += serverFrame(0x89, "ping" + std::to_string(i));
  // The 50-byte pieces cut through frames: the first pings take 7 bytes each, so the first piece
  // holds seven of them and one byte of the eighth.
  for (std::size_t i = 0; i < pings.size(); i += 50) wire->push(pings.substr(i, 50));
  // Queued last, so once "end" is read every ping before it has been decoded.
  wire->push(finBinary("end"));
  auto [w, stream] = open(wire);
  ASSERT_TRUE(stream);

  std::thread writer([&] {
    // A failed ASSERT leaves only this lambda, ending the writer early; the count of data frames
    // at the end then falls short as well.
    for (int i = 0; i < kWrites; ++i) ASSERT_FALSE((*stream)->write("PUB s 40\r\n" + std::string(40, 'q') + "\r\n"));
  });
  // The main thread is the reader, so the pongs are written from here while the other thread
  // writes its data.
  EXPECT_EQ(readAll(**stream, 3, 64), "end");
  writer.join();

  // Begins at 1 so that 0 must come from the decoder. Mixed frames would shift the borders and
  // show up as leftover bytes, a wrong opcode or a wrong payload.
  std::size_t rest = 1;
  auto frames = decodeClientFrames(afterRequest(wire->writtenCopy()), &rest);
  EXPECT_EQ(rest, 0u);
  int pongs = 0;
  int data = 0;
  for (const auto& f : frames) {
    ASSERT_TRUE(f.masked);
    if (f.op == 0xA) {
      // The numbered payloads prove that pongs leave in the order of their pings.
      EXPECT_EQ(f.payload, "ping" + std::to_string(pongs));
      ++pongs;
    } else {
      ASSERT_EQ(f.op, 2u);
      EXPECT_EQ(f.payload, "PUB s 40\r\n" + std::string(40, 'q') + "\r\n");
      ++data;
    }
  }
  // Every ping needs its own pong, although the protocol would allow answering just the latest
  // one.
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(data, kWrites);
}

}  // namespace
}  // namespace nats::transport
