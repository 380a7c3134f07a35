#pragma once
// A byte stream to one NATS server, whatever carries it (TCP, TLS, WebSocket).
// The protocol code sees only this interface.
//
// Threads: one reader thread and one writer thread may use a Stream at the same
// time; close() may be called from any thread and wakes both. Nothing else is
// safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nats::transport {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;

  // Blocks until at least one byte is available and returns how many were
  // copied into buf; 0 means the peer ended the stream in order. Fails on a
  // transport error, when the read deadline passes, or after close().
  [[nodiscard]] virtual util::Result<std::size_t> read(std::span<char> buf) = 0;

  // Writes all of data, or fails. Never raises SIGPIPE.
  [[nodiscard]] virtual util::Error write(std::string_view data) = 0;

  // Deadline for read(); nullopt removes it. Set by the reader thread only.
  virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;

  // Idempotent. Wakes blocked read() and write(), which then fail.
  virtual void close() = 0;
};

}  // namespace nats::transport
