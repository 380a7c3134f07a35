// Plain TCP: dialling and the socket stream that TLS and WebSocket build on.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include "nats/transport/cancel.h"
#include "nats/transport/dial.h"
#include "nats/transport/wait.h"

namespace nats::transport {

namespace {

using detail::WaitResult;

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 4222 give "[::1]:4222".
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Owns a non-blocking socket. Reads and writes try the system call first and wait only when it
// would block, on the descriptor and the waker together, so close() ends either wait.
class SocketStream final : public TcpStream {
 public:
  SocketStream(int fd, std::shared_ptr<Canceller> cancel)
      : fd_(fd),
        peer_(detail::socketAddress(fd, true)),
        label_("tcp " + detail::socketAddress(fd, false) + "->" + peer_),
        cancel_(std::move(cancel)) {
    // When the canceller was already cancelled, this calls close() on the spot, so the descriptor
    // and the waker must be ready by now.
    if (cancel_) cancel_->enrol(*this);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override {
    // Must come before the descriptor is closed: it waits for a cancel() in progress, and a later
    // one no longer finds this stream.
    if (cancel_) cancel_->withdraw(*this);
    ::close(fd_);
  }

  int fd() const override { return fd_; }
  std::string peerAddress() const override { return peer_; }

  util::Result<std::size_t> read(std::span<char> buf) override {
    // A zero-length recv would return 0, which callers take for the end of the stream.
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (waker_.woken()) return fail("read", kClosedText);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("read", detail::errnoText(errno));
      // The deadline counts only once nothing is buffered; data already received is returned even
      // when it has passed.
      switch (detail::waitFd(fd_, POLLIN, waker_, readDeadline_)) {
        case WaitResult::kTimeout:
          return fail("read", kTimeoutText);
        case WaitResult::kWoken:
          return fail("read", kClosedText);
        // Leaves only the switch; the loop checks the waker again and retries recv, so a false
        // readiness report does no harm.
        case WaitResult::kReady:
          break;
      }
    }
  }

  util::Error write(std::string_view data) override {
    while (!data.empty()) {
      if (waker_.woken()) return fail("write", kClosedText);
      // May take only part of the data; the loop sends the rest. MSG_NOSIGNAL turns a broken
      // connection into an EPIPE error instead of a signal.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write", detail::errnoText(errno));
      // Without a deadline: a peer that stops reading holds the writer here until close().
      if (detail::waitFd(fd_, POLLOUT, waker_, std::nullopt) == WaitResult::kWoken) {
        return fail("write", kClosedText);
      }
    }
    return {};
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override { readDeadline_ = deadline; }

  void close() override {
    if (waker_.woken()) return;
    // Woken before the shutdown, so that a reader roused by the shutdown reports a closed
    // connection and not an orderly end of stream.
    waker_.wake();
    // Tell the peer at once; the descriptor itself lives until destruction so that
    // no other thread can ever touch a reused number.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr const char* kClosedText = "use of closed network connection";
  static constexpr const char* kTimeoutText = "i/o timeout";

  util::Error fail(const char* op, const std::string& text) const {
    return util::Error(std::string(op) + " " + label_ + ": " + text);
  }

  int fd_;
  // Must stay declared before label_, whose initialiser reads it.
  std::string peer_;
  std::string label_;
  detail::Waker waker_;
  std::optional<Clock::time_point> readDeadline_;
  std::shared_ptr<Canceller> cancel_;  // last: enrolled once the rest is set up
};

constexpr const char* kCancelledText = "operation was canceled";

// One non-blocking connect bounded by `deadline` and `cancel`; returns the
// socket or sets err.
int connectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline, const detail::Waker& cancel,
               std::string& err) {
  // The socket stays non-blocking for its whole life; SocketStream relies on that to reach its own
  // waits.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    err = detail::errnoText(errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    err = detail::errnoText(errno);
    ::close(fd);
    return -1;
  }
  // A result of 0 means connected at once; otherwise the attempt is still in progress.
  if (rc != 0) {
    const WaitResult waited = detail::waitFd(fd, POLLOUT, cancel, deadline);
    if (waited != WaitResult::kReady) {
      err = waited == WaitResult::kWoken ? kCancelledText : "i/o timeout";
      ::close(fd);
      return -1;
    }
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      err = detail::errnoText(soError);
      ::close(fd);
      return -1;
    }
  }
  // Small writes go out without waiting for earlier ones to be acknowledged. The result is
  // ignored, as the connection works without the option.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

util::Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<Canceller> cancel) {
  const std::string target = joinHostPort(host, port);
  if (port < 0 || port > 65535) return util::Error("dial tcp " + target + ": invalid port");
  // Used when no canceller is given, so that the waits below have a waker in either case; nothing
  // wakes it.
  static const detail::Waker never;
  const detail::Waker& stop = cancel ? cancel->waker() : never;
  if (stop.woken()) return util::Error("dial tcp " + target + ": " + kCancelledText);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;  // no AI_ADDRCONFIG: it hides 127.0.0.1 on hosts with loopback only
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // A null host without AI_PASSIVE resolves to the loopback address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    // EAI_SYSTEM means that the reason is in errno, not in the resolver's own code.
    std::string text = gai == EAI_SYSTEM ? detail::errnoText(errno) : ::gai_strerror(gai);
    return util::Error("dial tcp: lookup " + host + ": " + text);
  }
  // Frees the list on every return; addrs holds pointers into it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);

  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);
  if (addrs.empty()) return util::Error("dial tcp: lookup " + host + ": no address");
  // The generator is not safe for concurrent use, so each thread seeds its own once.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(addrs.begin(), addrs.end(), rng);

  // Each address gets an equal share, so one that black-holes cannot use up the
  // time of the others.
  const auto share = timeout / static_cast<long>(addrs.size());
  std::string firstError;
  for (const addrinfo* ai : addrs) {
    // A cancel during the previous attempt ends the loop here instead of trying the remaining
    // addresses.
    if (stop.woken()) return util::Error("dial tcp " + target + ": " + kCancelledText);
    std::optional<Clock::time_point> deadline;
    // With 2000 ms and four addresses each gets 500 ms, and time left over by a quick refusal is
    // not passed on. A timeout of zero or less sets no deadline.
    if (timeout.count() > 0) deadline = Clock::now() + share;
    std::string err;
    int fd = connectOne(*ai, deadline, stop, err);
    // If cancel() came just after the connection was made, enrolling closes the stream, and the
    // caller's first read or write fails.
    if (fd >= 0) return std::unique_ptr<TcpStream>(std::make_unique<SocketStream>(fd, cancel));
    if (firstError.empty()) firstError = err;
  }
  return util::Error("dial tcp " + target + ": " + firstError);
}

}  // namespace nats::transport
