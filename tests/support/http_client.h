#pragma once
// A bare HTTP/1.1 client for tests of the monitoring endpoint: raw bytes out,
// everything the server sends back in, over a plain socket to 127.0.0.1, so
// that tests can also send what no client library would. One thread at a time
// per object.

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

struct HttpReply {
  int status = 0;       // 0: no status line came
  std::string headers;  // the header block, lines as sent
  std::string body;
  bool closed = false;  // the server closed the connection (before the timeout)

  // The value of a header (name compared regardless of case), or empty.
  std::string header(std::string_view name) const;
};

// Sends `request` as it is and reads until the server closes the connection or
// the timeout passes. A server that hangs up while the request is still being
// sent is no error: what it answered, if anything, is returned. Nothing
// listening on the port gives status 0.
HttpReply httpExchange(int port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET (or another method) of a path with "Connection: close".
HttpReply httpGet(int port, std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::string_view method = "GET");

// Percent-encodes a query parameter's value.
std::string urlEncode(std::string_view text);

// A connection held open by the test: connects at construction, then sends
// only what it is told to.
class HttpConnection {
 public:
  // Throws std::runtime_error when nothing listens.
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // False once the server has hung up.
  bool send(std::string_view bytes);
  // Waits until the server closes the connection; true if it did within the
  // timeout. What it sent before is kept in received().
  bool waitClosed(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace testsupport
