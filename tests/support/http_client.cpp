/*
 * Sends raw request bytes over a blocking loopback socket and collects whatever comes back until
 * the peer closes. httpGet formats a request for httpExchange, which opens an HttpConnection,
 * sends, waits for the close and only then parses the collected bytes. No length header is looked
 * at: end of stream is the sole mark of a complete reply, so a server that keeps the connection
 * open costs the whole timeout and leaves closed false.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The caller owns the returned descriptor. On failure it is closed here before the throw, so
// nothing leaks.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  // A server that neither reads nor hangs up must not hang the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads into `into` until end of stream (true) or the deadline (false).
bool readUntilClosed(int fd, std::string& into, Clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    // At least one look, also at or past the deadline: a wait of 0 asks "closed already?".
    const auto left = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      // Milliseconds are rounded down, so with 0.4 ms left poll waits 0 and comes back early. The
      // clock decides, not poll's result, which also lets an interrupted poll simply go round
      // again.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // closed, or reset
    into.append(buf, static_cast<std::size_t>(n));
  }
}

HttpReply parse(const std::string& raw, bool closed) {
  HttpReply reply;
  reply.closed = closed;
  const auto headEnd = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the status digits are characters 9 to 11, hence at least 12 bytes. Anything
  // shorter, or without the blank line that ends the headers, keeps status 0.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || headEnd == std::string::npos) return reply;
  std::from_chars(raw.data() + 9, raw.data() + 12, reply.status);
  const auto lineEnd = raw.find("\r\n");
  reply.headers = raw.substr(lineEnd + 2, headEnd - lineEnd - 2);
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  std::size_t at = 0;
  while (at < headers.size()) {
    auto end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + at, end - at);
    const auto colon = line.find(':');
    // The colon must sit exactly at the name's length, which rules out prefixes and keeps
    // std::equal inside the line.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end + 2;
  }
  return {};
}

HttpReply httpExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<HttpConnection> connected;
  try {
    connected.emplace(port);
  } catch (const std::runtime_error&) {
    return {};  // nothing listens (yet)
  }
  HttpConnection& conn = *connected;
  conn.send(request);
  // The send has used part of the timeout. If nothing is left, the wait still picks up what has
  // already arrived.
  const bool closed = conn.waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return parse(conn.received(), closed);
}

HttpReply httpGet(int port, std::string_view path, std::chrono::milliseconds timeout, std::string_view method) {
  std::string request(method);
  request += ' ';
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return httpExchange(port, request, timeout);
}

std::string urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum and the shift below need a value of 0 to 255: '/' is 0x2F and
  // becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

HttpConnection::HttpConnection(int port) : fd_(connectLoopback(port)) {}

HttpConnection::~HttpConnection() { ::close(fd_); }

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  return readUntilClosed(fd_, received_, Clock::now() + timeout);
}

}  // namespace testsupport
