// WebSocket client stream over any Stream (TCP or TLS): the upgrade, then NATS
// bytes carried in masked binary frames.

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "nats/transport/dial.h"
#include "nats/transport/websocket_frame.h"

namespace nats::transport {

namespace {

// Checked only after a read that did not complete the head, so a head whose end arrives in the
// very read that crosses this limit is still accepted.
constexpr std::size_t kMaxResponseHead = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

std::array<unsigned char, 4> randomMask() {
  std::array<unsigned char, 4> mask{};
  RAND_bytes(mask.data(), static_cast<int>(mask.size()));
  return mask;
}

// Pings and closes are answered from inside read(), so a ping waits until the owner reads again.
// The reader fields need no lock, while closeSent_, frame_ and writes to inner_ are used under
// writeMutex_.
class WebSocketStream final : public Stream {
 public:
  WebSocketStream(std::unique_ptr<Stream> inner, std::string early)
      : inner_(std::move(inner)), early_(std::move(early)), chunk_(kReadChunk) {}

  util::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    // Each turn hands out decoded bytes if there are some, otherwise it fetches and decodes one
    // more chunk. A chunk with only control frames or part of a header yields no data, so the loop
    // goes round again instead of returning 0, which would mean end of stream.
    for (;;) {
      if (dataPos_ < data_.size()) {
        std::size_t n = std::min(buf.size(), data_.size() - dataPos_);
        std::copy_n(data_.data() + dataPos_, n, buf.data());
        dataPos_ += n;
        if (dataPos_ == data_.size()) {
          data_.clear();
          dataPos_ = 0;
        }
        return n;
      }
      // Bytes decoded before a fault are delivered first, then the fault.
      if (failed_) return *failed_;
      if (ended_) return std::size_t{0};

      std::string_view input;
      if (!early_.empty()) {
        input = early_;
      } else {
        auto got = inner_->read(std::span<char>(chunk_.data(), chunk_.size()));
        // Not stored in failed_, so the next read() asks the inner stream again.
        if (!got) return got.error();
        if (*got == 0) {
          ended_ = true;
          continue;
        }
        input = std::string_view(chunk_.data(), *got);
      }
      controls_.clear();
      util::Error err = reader_.feed(input, data_, controls_);
      // input may be a view of early_, so early_ can be cleared only after feed() has consumed it.
      early_.clear();
      for (const auto& c : controls_) {
        // Control frames decoded before a protocol error are still answered, and that error takes
        // precedence over a failed pong.
        if (auto werr = answer(c); werr && !err) err = werr;
      }
      if (err) failed_ = err;
    }
  }

  util::Error write(std::string_view data) override {
    std::lock_guard lock(writeMutex_);
    if (closeSent_) return util::Error("websocket: write after the close handshake");
    frame_.clear();
    ws::appendClientFrame(frame_, ws::Opcode::kBinary, data, randomMask());
    return inner_->write(frame_);
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override { inner_->setReadDeadline(deadline); }

  void close() override { inner_->close(); }

 private:
  // Runs on the reader thread; the write mutex keeps its frame whole between the
  // writer thread's frames.
  util::Error answer(const ws::ControlFrame& c) {
    switch (c.op) {
      case ws::Opcode::kPing: {
        std::lock_guard lock(writeMutex_);
        if (closeSent_) return {};
        std::string frame;
        ws::appendClientFrame(frame, ws::Opcode::kPong, c.payload, randomMask());
        return inner_->write(frame);
      }
      case ws::Opcode::kClose: {
        ended_ = true;
        std::lock_guard lock(writeMutex_);
        if (closeSent_) return {};
        // Set before the write and under the lock, so that no data frame or pong can follow the
        // close frame, even if sending it fails.
        closeSent_ = true;
        // Echo the status code, as the closing handshake asks.
        std::string frame;
        // A payload of 0x03 0xE8 followed by reason text is answered with just those two bytes; an
        // empty payload gives an empty close.
        ws::appendClientFrame(frame, ws::Opcode::kClose, std::string_view(c.payload).substr(0, 2), randomMask());
        // The server may already have gone; the end of stream stands either way.
        (void)inner_->write(frame);
        return {};
      }
      default:
        return {};
    }
  }

  std::unique_ptr<Stream> inner_;
  // Reader-thread state.
  std::string early_;  // frame bytes that came with the handshake response
  std::vector<char> chunk_;
  ws::FrameReader reader_;
  std::vector<ws::ControlFrame> controls_;
  std::string data_;
  std::size_t dataPos_ = 0;
  std::optional<util::Error> failed_;
  bool ended_ = false;
  // Writer state, shared with the reader's pong and close answers.
  std::mutex writeMutex_;
  std::string frame_;
  bool closeSent_ = false;
};

}  // namespace

util::Result<std::unique_ptr<Stream>> startWebSocket(std::unique_ptr<Stream> inner, const WebSocketOptions& options,
                                                    Clock::time_point deadline) {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return util::Error("websocket: no random bytes for the handshake key");
  }
  const std::string key = ws::base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  if (auto err = inner->write(ws::upgradeRequest(options, key)); err) return err;

  inner->setReadDeadline(deadline);
  std::string response;
  std::size_t headEnd = std::string::npos;
  std::array<char, 4096> buf{};
  while (headEnd == std::string::npos) {
    auto got = inner->read(std::span<char>(buf.data(), buf.size()));
    if (!got) return got.error();
    if (*got == 0) {
      if (auto err = ws::checkResponseStart(response); err) return err;
      return util::Error("websocket: handshake failed: connection closed by the server");
    }
    // The blank line may be split between reads, so the search backs up three bytes. With 100
    // bytes held that end in CR LF CR and an LF arriving next, it starts at 97 and finds the end
    // there.
    std::size_t searchFrom = response.size() < 3 ? 0 : response.size() - 3;
    response.append(buf.data(), *got);
    if (auto err = ws::checkResponseStart(response); err) return err;
    headEnd = response.find("\r\n\r\n", searchFrom);
    if (headEnd == std::string::npos && response.size() > kMaxResponseHead) {
      return util::Error("websocket: handshake failed: response head longer than " +
                         std::to_string(kMaxResponseHead) + " bytes");
    }
  }
  // The deadline covers the handshake alone; left in place it would also apply to later frame
  // reads.
  inner->setReadDeadline(std::nullopt);
  headEnd += 4;
  if (auto err = ws::checkUpgradeResponse(std::string_view(response).substr(0, headEnd), key); err) return err;
  // The server may send frames right behind its response, so bytes past the head are passed on to
  // be decoded before anything else is read.
  return std::unique_ptr<Stream>(std::make_unique<WebSocketStream>(std::move(inner), response.substr(headEnd)));
}

}  // namespace nats::transport
