#pragma once
// A small HTTP/1.1 server for a fixed set of GET paths. For monitoring
// endpoints: each response is made by a handler at request time.
//
// Requests: GET and HEAD of a listed path are answered by its handler (HEAD
// without the body); any other method is 405, any other path 404; a request that
// does not parse (a header line without a colon included) is 400, and one over
// maxRequestBytes (head and body together) is refused with 413, 414 or 431.
// Range is not supported: the whole body, status 200. Each connection serves
// one request and is closed.
//
// Misbehaving clients: every connection waits in one event loop and costs no
// thread until its request is complete; it has connectionDeadline in all, from
// its acceptance to the last byte of its response, then it is cut off. At most
// maxConnections are open at once: past it, the oldest connection still sending
// its request is closed to make room (one whose request is being answered
// never is), or the newcomer when every one is being answered. So idle, slow
// and flooding clients hold a bounded number of descriptors for a few seconds
// each, a scrape that sends its request at once gets through, and the caller's
// threads are never touched.
//
// Threads: start() binds on the calling thread; the server then runs its event
// loop on one thread and calls the handlers on workers started as requests
// come, up to maxWorkers. Handlers run several at once: they must be safe for
// concurrent use. Destruction cuts off every connection, lets the handlers in
// progress return and joins every thread.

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
  int maxConnections = 256;  // open at once, see above
  int maxWorkers = 8;        // handlers running at once; more requests wait their turn
  int listenBacklog = 1024;  // connections the kernel holds before the loop accepts them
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
