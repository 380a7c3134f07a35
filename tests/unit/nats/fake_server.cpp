/*
 * Plays the server end of a NATS connection in memory. Hooks given to the client route its dials
 * here; each dial picks a script, and one that connects gets a Pipe with one byte buffer per
 * direction. Lines the client writes trigger the scripted replies on the writing thread, so the
 * handshake needs no server thread. Pipe and Dialer each guard their state with one mutex and
 * condition variable, shared by the test's waits and the client's calls. The hooks capture the
 * Dialer's address, so it must outlive every connection using them.
 */
#include "fake_server.h"

#include <poll.h>

#include <cstring>

#include "nats/transport/wait.h"

namespace natsfake {

void Pipe::send(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  toClient_.append(bytes);
  cv_.notify_all();
}

void Pipe::hangUp() {
  std::lock_guard lock(mutex_);
  hungUp_ = true;
  cv_.notify_all();
}

std::string Pipe::written() {
  std::lock_guard lock(mutex_);
  return fromClient_;
}

// Counts over everything written since the dial, not since this call, so a repeated wait needs a
// higher count.
bool Pipe::waitForWritten(const std::string& needle, std::size_t occurrences, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto pos = fromClient_.find(needle); pos != std::string::npos; pos = fromClient_.find(needle, pos + 1)) ++n;
    return n >= occurrences;
  });
}

bool Pipe::clientClosed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// A local close beats buffered bytes, and buffered bytes beat a hang-up: with "PONG" queued before
// hangUp(), one read returns it and the next returns 0, the end of the stream.
util::Result<std::size_t> Pipe::read(std::span<char> buf) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return closed_ || hungUp_ || !toClient_.empty(); };
  // Looping rereads deadline_ after each wake-up, so a deadline set or cleared during a blocked
  // read takes effect.
  while (!ready()) {
    if (deadline_) {
      // Data that arrives just as the deadline passes is still returned, not reported as a
      // timeout.
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && !ready()) {
        return util::Error("read: i/o timeout");
      }
    } else {
      cv_.wait(lock);
    }
  }
  if (closed_) return util::Error("read: stream closed");
  if (toClient_.empty()) return std::size_t{0};
  const std::size_t n = std::min(buf.size(), toClient_.size());
  std::memcpy(buf.data(), toClient_.data(), n);
  toClient_.erase(0, n);
  return n;
}

util::Error Pipe::write(std::string_view data) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hungUp_) return util::Error("write: broken pipe");
    fromClient_.append(data);
    // An unfinished line is kept for the next write: "PI" and then "NG\r\n" yield one line,
    // "PING".
    partialLine_.append(data);
    for (auto nl = partialLine_.find("\r\n"); nl != std::string::npos; nl = partialLine_.find("\r\n")) {
      lines.push_back(partialLine_.substr(0, nl));
      partialLine_.erase(0, nl + 2);
    }
    cv_.notify_all();
  }
  // Called with the lock released, because the handler calls send() and hangUp(), which take the
  // same mutex.
  if (onLine) {
    for (const auto& line : lines) onLine(*this, line);
  }
  return util::Error();
}

void Pipe::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
  cv_.notify_all();
}

void Pipe::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

nats::Hooks Dialer::hooks() {
  nats::Hooks h;
  h.dialTcp = [this](const std::string& host, int port, std::chrono::milliseconds timeout,
                     const std::shared_ptr<nats::transport::Canceller>& cancel) {
    return dial(host, port, timeout, cancel);
  };
  h.report = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(line);
    cv_.notify_all();
  };
  // Both layer hooks only record their options and hand the stream on unwrapped, so the bytes in
  // the Pipe stay plain.
  h.startTls = [this](std::unique_ptr<nats::transport::TcpStream> tcp, const nats::transport::TlsOptions& o,
                      nats::transport::Clock::time_point) -> util::Result<std::unique_ptr<nats::transport::Stream>> {
    std::lock_guard lock(mutex_);
    layers_.push_back("TLS " + o.serverName + " " + (o.requireTls12 ? "1" : "0"));
    return std::unique_ptr<nats::transport::Stream>(std::move(tcp));
  };
  h.startWebSocket = [this](std::unique_ptr<nats::transport::Stream> inner, const nats::transport::WebSocketOptions& o,
                            nats::transport::Clock::time_point) -> util::Result<std::unique_ptr<nats::transport::Stream>> {
    std::lock_guard lock(mutex_);
    layers_.push_back("WS " + o.host + " " + o.pathAndQuery + " " + (o.secure ? "1" : "0"));
    return inner;
  };
  // A constant keeps whatever the client derives from it repeatable between runs.
  h.random = [] { return std::uint64_t{37}; };
  h.onReconnectPause = [this](std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    // Pauses and dials share one list, so a test can check their order, as in "D a:1", "P 100", "D
    // a:1".
    events_.push_back("P " + std::to_string(pause.count()));
  };
  return h;
}

void Dialer::release(int dials) {
  std::lock_guard lock(mutex_);
  released_ += dials;
  cv_.notify_all();
}

util::Result<std::unique_ptr<nats::transport::TcpStream>> Dialer::dial(
    const std::string& host, int port, std::chrono::milliseconds timeout,
    const std::shared_ptr<nats::transport::Canceller>& cancel) {
  const std::string hostPort = host + ":" + std::to_string(port);
  int n = 0;
  {
    std::unique_lock lock(mutex_);
    // Each release lets one dial through. A dial held here is not yet in dials_.
    if (gated) {
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
    }
    // Earlier dials to the same address: for a:1, b:1, a:1 the third gets n = 1. The current dial
    // is recorded only further down, so it doesn't count itself.
    for (const auto& d : dials_) n += d == hostPort ? 1 : 0;
  }
  const Script s = script(hostPort, n);
  std::shared_ptr<Pipe> pipe;
  if (!s.refuseTcp && !s.hangTcp) {
    pipe = std::make_shared<Pipe>();
    pipe->send(s.greeting + "\r\n");
    const bool answerPings = s.answerPings;
    const std::string connectReply = s.connectReply;
    const bool hangUp = s.hangUpAfterHandshake;
    auto handshakeDone = std::make_shared<bool>(false);
    // The first PING ends the handshake and gets connectReply, whatever answerPings says; only
    // later ones get PONG. The flag is shared because the lambda's own copies are const.
    pipe->onLine = [=](Pipe& p, const std::string& line) {
      if (line != "PING") return;
      if (!*handshakeDone) {
        *handshakeDone = true;
        if (!connectReply.empty()) p.send(connectReply + "\r\n");
        if (hangUp) p.hangUp();
      } else if (answerPings) {
        p.send("PONG\r\n");
      }
    };
  }
  {
    std::lock_guard lock(mutex_);
    dials_.push_back(hostPort);
    dialTimes_.push_back(std::chrono::steady_clock::now());
    // Null for a refused or hanging dial, which keeps pipe(n) matched to the n-th recorded dial.
    pipes_.push_back(pipe);
    events_.push_back("D " + hostPort);
    cv_.notify_all();
  }
  // The dial is already recorded, so a test can wait for it and then cancel it while it hangs.
  if (s.hangTcp) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    static const nats::transport::detail::Waker never;
    const auto waited = nats::transport::detail::waitFd(-1, POLLIN, cancel ? cancel->waker() : never, deadline);
    return util::Error("dial tcp " + hostPort + (waited == nats::transport::detail::WaitResult::kWoken
                                                     ? ": operation was canceled"
                                                     : ": i/o timeout"));
  }
  if (!pipe) return util::Error("dial tcp " + hostPort + ": connection refused");
  return std::unique_ptr<nats::transport::TcpStream>(std::make_unique<FakeStream>(pipe, s.peerAddress));
}

std::vector<std::string> Dialer::dials() {
  std::lock_guard lock(mutex_);
  return dials_;
}

std::vector<std::chrono::steady_clock::time_point> Dialer::dialTimes() {
  std::lock_guard lock(mutex_);
  return dialTimes_;
}

std::shared_ptr<Pipe> Dialer::pipe(std::size_t n) {
  std::lock_guard lock(mutex_);
  return n < pipes_.size() ? pipes_[n] : nullptr;
}

bool Dialer::waitForDials(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return dials_.size() >= count; });
}

std::vector<std::string> Dialer::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> Dialer::layers() {
  std::lock_guard lock(mutex_);
  return layers_;
}

std::vector<std::string> Dialer::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool Dialer::waitForReports(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

}  // namespace natsfake
