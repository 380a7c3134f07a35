#pragma once
// A small HTTP/1.1 server for a fixed set of GET paths, on threads of its own
// (cpp-httplib underneath). For monitoring endpoints: each response is made by a
// handler at request time.
//
// Requests: GET and HEAD of a listed path are answered by its handler (HEAD
// without the body); any other method is 405, any other path 404; a request that
// does not parse is 400. Each connection serves one request and is closed.
//
// Misbehaving clients: a connection has connectionDeadline in all, from its
// acceptance to the last byte of its response, and may send at most
// maxRequestBytes; past either it is cut off (a request too large gets a 400
// first). So an idle, slow or flooding client costs one worker for a few seconds
// at most, other requests are served meanwhile by other workers, and the
// caller's threads are never touched.
//
// Threads: start() binds on the calling thread; the server then accepts on one
// thread and serves on workers started as connections come, up to maxWorkers. Handlers run on those, several at once:
// they must be safe for concurrent use. Destruction stops accepting, lets the
// connections in progress end (within their deadline) and joins every thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace http {

// Where to listen: "HOST:PORT", "[IPv6]:PORT", or ":PORT" for every address.
struct ListenAddress {
  std::string host;  // empty: every address
  int port = 0;
};

// Parses the text form above; the port is 1 to 65535. The error says what is wrong.
[[nodiscard]] util::Result<ListenAddress> parseListenAddress(std::string_view text);

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

struct Route {
  std::string path;  // compared exactly, e.g. "/metrics"
  std::function<Response()> handler;
};

struct ServerSettings {
  std::chrono::milliseconds connectionDeadline{5000};
  std::size_t maxRequestBytes = 16 * 1024;
  int maxWorkers = 16;  // connections served at once; more wait their turn
};

class Server {
 public:
  // Binds the address (port 0: one the kernel picks, for tests) and starts
  // serving. Fails with the system's reason, e.g. "Address already in use".
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> start(const ListenAddress& address,
                                                                   std::vector<Route> routes,
                                                                   ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound.
  int port() const { return port_; }

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace http
