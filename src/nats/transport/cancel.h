#pragma once
// Ends connection attempts from another thread. A dial waiting for its TCP
// connection also waits on the canceller, and every TCP stream dialled under
// it enrols itself until destroyed: cancel() closes them, which ends the waits
// of whatever runs over them (a TLS or WebSocket handshake, a read with a
// deadline). Cancelled is for good: a later dial under it fails at once.
// Host names are still resolved without interruption (getaddrinfo blocks).
// Safe for concurrent use.

#include <mutex>
#include <vector>

#include "nats/transport/stream.h"
#include "nats/transport/wait.h"

namespace nats::transport {

class Canceller {
 public:
  Canceller() = default;
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Idempotent.
  void cancel();
  bool cancelled() const { return waker_.woken(); }
  // Woken once cancelled, for waits on a socket.
  const detail::Waker& waker() const { return waker_; }

  // For streams: closed at cancel(), or at once when already cancelled, until
  // withdrawn. A stream withdraws before it is destroyed.
  void enrol(Stream& stream);
  void withdraw(Stream& stream);

 private:
  detail::Waker waker_;
  std::mutex mutex_;  // held across Stream::close(), which never blocks
  std::vector<Stream*> enrolled_;
};

}  // namespace nats::transport
