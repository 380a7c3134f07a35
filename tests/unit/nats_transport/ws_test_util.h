#pragma once
// In-memory stand-ins for the WebSocket tests: a scripted Stream that can answer
// the upgrade, fail on demand and split writes, plus an independent encoder of
// server frames and decoder of client frames.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nats/transport/stream.h"
#include "nats/transport/websocket_frame.h"

namespace nats::transport::testing {

struct FakeWire {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> chunks;   // what read() hands out, one chunk (or less) per call
  bool eof = false;                 // read() returns 0 once chunks run out
  std::optional<std::string> readError;
  std::optional<std::string> writeError;
  std::string written;
  std::vector<std::optional<Clock::time_point>> deadlines;
  bool closed = false;
  // Answer the upgrade request with 101 and this accept key override (empty:
  // the correct key), followed by `afterHead` in the same chunk.
  bool answerUpgrade = true;
  std::string responseOverride;     // non-empty: sent verbatim instead of the 101
  std::string afterHead;
  // Appends writes in pieces of this size, yielding between them, as a socket
  // with partial sends would; 0 appends whole.
  std::size_t writePiece = 0;

  void push(std::string chunk) {
    std::lock_guard lock(m);
    chunks.push_back(std::move(chunk));
    cv.notify_all();
  }
  std::string writtenCopy() {
    std::lock_guard lock(m);
    return written;
  }
};

class FakeStream : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}

  util::Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(wire_->m);
    // Bounded, so a test that expects more data than scripted fails instead of hanging.
    bool ready = wire_->cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return !wire_->chunks.empty() || wire_->eof || wire_->readError || wire_->closed;
    });
    if (!ready) return util::Error("fake: read would block");
    if (wire_->closed) return util::Error("fake: closed");
    if (!wire_->chunks.empty()) {
      std::string& front = wire_->chunks.front();
      std::size_t n = std::min(buf.size(), front.size());
      front.copy(buf.data(), n);
      front.erase(0, n);
      if (front.empty()) wire_->chunks.pop_front();
      return n;
    }
    if (wire_->readError) return util::Error(*wire_->readError);
    return std::size_t{0};
  }

  util::Error write(std::string_view data) override {
    {
      std::lock_guard lock(wire_->m);
      if (wire_->writeError) return util::Error(*wire_->writeError);
      if (wire_->closed) return util::Error("fake: closed");
      if (!upgraded_) {
        upgraded_ = true;
        if (wire_->answerUpgrade) answer(data);
        wire_->written.append(data);
        return {};
      }
    }
    std::size_t piece = wire_->writePiece == 0 ? data.size() : wire_->writePiece;
    while (!data.empty()) {
      {
        std::lock_guard lock(wire_->m);
        std::size_t n = std::min(piece, data.size());
        wire_->written.append(data.substr(0, n));
        data.remove_prefix(n);
      }
      if (!data.empty()) std::this_thread::yield();
    }
    return {};
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(wire_->m);
    wire_->deadlines.push_back(deadline);
  }

  void close() override {
    std::lock_guard lock(wire_->m);
    wire_->closed = true;
    wire_->cv.notify_all();
  }

 private:
  void answer(std::string_view request) {
    std::string response = wire_->responseOverride;
    if (response.empty()) {
      constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";
      auto at = request.find(kKeyHeader);
      std::string key;
      if (at != std::string_view::npos) {
        at += kKeyHeader.size();
        key = std::string(request.substr(at, request.find("\r\n", at) - at));
      }
      response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + ws::acceptKey(key) + "\r\n\r\n";
    }
    wire_->chunks.push_front(response + wire_->afterHead);
    wire_->cv.notify_all();
  }

  std::shared_ptr<FakeWire> wire_;
  bool upgraded_ = false;
};

// An unmasked server frame; `first` is the whole first byte (FIN, RSV, opcode).
inline std::string serverFrame(unsigned char first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  std::uint64_t len = payload.size();
  if (len < 126) {
    f += static_cast<char>(len);
  } else if (len < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((len >> s) & 0xFF);
  }
  f.append(payload);
  return f;
}

inline std::string finBinary(std::string_view p) { return serverFrame(0x82, p); }

struct ClientFrame {
  bool fin = false;
  unsigned op = 0;
  bool masked = false;
  std::string mask;
  std::string payload;  // unmasked
};

// Decodes client frames; stops at the first incomplete one. Sets *rest to the
// number of undecoded bytes when given.
inline std::vector<ClientFrame> decodeClientFrames(std::string_view bytes, std::size_t* rest = nullptr) {
  std::vector<ClientFrame> out;
  std::size_t i = 0;
  while (bytes.size() - i >= 2) {
    ClientFrame f;
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    f.fin = b0 & 0x80;
    f.op = b0 & 0x0F;
    f.masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7F;
    std::size_t at = i + 2;
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (bytes.size() < at + ext) break;
    if (ext != 0) {
      len = 0;
      for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | static_cast<unsigned char>(bytes[at + k]);
      at += ext;
    }
    std::size_t maskLen = f.masked ? 4 : 0;
    if (bytes.size() < at + maskLen + len) break;
    f.mask = std::string(bytes.substr(at, maskLen));
    at += maskLen;
    f.payload = std::string(bytes.substr(at, len));
    for (std::size_t k = 0; f.masked && k < f.payload.size(); ++k) f.payload[k] ^= f.mask[k % 4];
    out.push_back(std::move(f));
    i = at + len;
  }
  if (rest != nullptr) *rest = bytes.size() - i;
  return out;
}

// The bytes written after the upgrade request head.
inline std::string afterRequest(const std::string& written) {
  auto end = written.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : written.substr(end + 4);
}

}  // namespace nats::transport::testing
