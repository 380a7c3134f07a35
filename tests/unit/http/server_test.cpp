/*
 * Drives http::Server over real loopback connections and checks its routing, request limits,
 * deadlines, shutdown and startup errors. Most tests get a server from startServer, which listens
 * on a port the system picks, and then talk to server->port() with the client helpers. The
 * deadline tests keep connections open on purpose and measure time on the steady clock, so their
 * limits leave a margin for slow machines. Destroying the server is what stops it.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/net.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpConnection;
using testsupport::httpExchange;
using testsupport::httpGet;

// Starts a server with one healthy route and one that answers 503. If calls is given, the handler
// for /a counts its runs there; it keeps the raw pointer, so the counter must be declared before
// the server and outlive it. It is atomic because the handler runs while the test's own thread
// waits for the reply.
std::unique_ptr<Server> startServer(ServerSettings settings = {}, std::atomic<int>* calls = nullptr) {
  std::vector<Route> routes{
      {"/a",
       [calls] {
         if (calls != nullptr) ++*calls;
         return Response{200, "text/plain; version=0.0.4; charset=utf-8", "hello\n"};
       }},
      {"/down", [] { return Response{503, "text/plain; charset=utf-8", "nats: reconnecting\n"}; }},
  };
  auto server = Server::start(ListenAddress{"127.0.0.1", 0}, std::move(routes), settings);
  // ADD_FAILURE records the reason but does not leave the function, so callers get null and must
  // assert on it before use.
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::move(*server) : nullptr;
}

TEST(ListenAddress, ParsesHostPortBracketedIPv6AndBarePort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // Brackets are removed from the host, and an empty host is kept as empty.
  const Case good[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"[::1]:9464", "::1", 9464},
      {":9464", "", 9464},
      {"localhost:1", "localhost", 1},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    auto a = parseListenAddress(c.text);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // The port must be plain digits from 1 to 65535, so "0", "65536", "94x" and "+80" are refused.
  // Port 0 can still be set directly in ListenAddress, as startServer does. An IPv6 host needs
  // brackets, since "::1:9464" does not show where the address ends.
  const char* bad[] = {"", "9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:94x",
                       "127.0.0.1:-1", "::1:9464", "[::1]9464", "[::1", "[]:9464", "host name:9464", ":+80"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseListenAddress(text));
  }
}

TEST(Server, AnswersListedPathsAndRefusesOtherPathsAndMethods) {
  auto server = startServer();
  ASSERT_TRUE(server);
  struct Case {
    const char* request;
    int status;
    const char* body;
  };
  // The method is judged before the path, so PUT on the unlisted /b gives 405 and not 404. Paths
  // must match exactly once the query is cut off: "/a?query=1" is served, "/a/" is not.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello\n"},
      {"GET /a?query=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello\n"},
      {"GET /a HTTP/1.0\r\n\r\n", 200, "hello\n"},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"GET /down HTTP/1.1\r\nHost: x\r\n\r\n", 503, "nats: reconnecting\n"},
      {"GET /b HTTP/1.1\r\nHost: x\r\n\r\n", 404, "not found\n"},
      {"GET /a/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "not found\n"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405, "method not allowed\n"},
      {"PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "method not allowed\n"},
      {"DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"GARBAGE\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = httpExchange(server->port(), c.request);
    // Holds for the HTTP/1.1 rows too, though they do not ask for the connection to be closed.
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
    }
    if (c.status == 200) {
      // HEAD passes here as well: it gets the headers of GET with an empty body.
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

TEST(Server, RefusesAnOversizedRequestAndGoesOnServing) {
  std::atomic<int> calls{0};
  auto server = startServer({}, &calls);
  ASSERT_TRUE(server);
  const std::string big(1 << 20, 'x');
  const std::string requests[] = {
      "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",  // one header of 1 MiB
      "GET /" + big + " HTTP/1.1\r\n\r\n",                          // a 1 MiB path
      "GET /a HTTP/1.1\r\n" + std::string(20000, 'h') + "\r\n\r\n",  // past the 16 KiB cap
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    const auto reply = httpExchange(server->port(), request);
    EXPECT_TRUE(reply.closed);
    // Refused (or cut off before the answer could be read), never served.
    EXPECT_NE(reply.status, 200);
  }
  // The handler did not run for any of the three. The plain request that follows raises the count
  // to 1, which shows both that the counter works and that the server is still up.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, CutsOffIdleAndTricklingClientsAtTheDeadlineWhileOthersAreServed) {
  ServerSettings settings;
  settings.connectionDeadline = 3s;
  auto server = startServer(settings);
  ASSERT_TRUE(server);

  std::vector<std::unique_ptr<HttpConnection>> idle;  // connect and send nothing
  // Twelve silent clients and the trickling one are all connected before the first proper request.
  // If they held up the others, the requests below would have to wait for the 3 s deadline.
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<HttpConnection>(server->port()));
  HttpConnection trickling(server->port());
  ASSERT_TRUE(trickling.send("GET /a HTTP/1.1\r\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
  // Served while the others still held on.
  for (auto& c : idle) EXPECT_FALSE(c->waitClosed(0ms));

  // The trickler sends a header byte every 50 ms; it is cut off all the same.
  const auto start = Clock::now();
  bool cut = false;
  // A send can still succeed just after the peer has closed, so both the send and the close are
  // checked. The loop ends after 400 rounds of 50 ms, about 20 s, even if nothing is cut off; the
  // 10 s limit below then fails. A deadline restarted by each byte would show up this way.
  for (int i = 0; i < 400 && !cut; ++i) cut = !trickling.send("X") || trickling.waitClosed(50ms);
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, 10s);
  // The blank line that ends the headers was not sent, so /a must not have been answered.
  EXPECT_EQ(trickling.received().find("200 OK"), std::string::npos);
  for (auto& c : idle) {
    EXPECT_TRUE(c->waitClosed(5s));
    // A client that sent nothing is closed without any reply.
    EXPECT_EQ(c->received(), "");
  }
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
}

TEST(Server, PastItsWorkersAConnectionWaitsAtMostOneDeadline) {
  ServerSettings settings;
  settings.connectionDeadline = 1s;
  settings.maxWorkers = 2;
  auto server = startServer(settings);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> crowd;
  for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<HttpConnection>(server->port()));
  // Two at a time, they would hold the workers for six deadlines; as each
  // started its deadline on arrival, they are all gone after about one.
  const auto until = Clock::now() + 3500ms;
  for (auto& c : crowd) {
    // Each wait gets what remains of one shared 3.5 s, so the twelve waits are bounded together.
    // Six rounds of 1 s would take about 6 s and fail.
    EXPECT_TRUE(c->waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  }
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
}

TEST(Server, StopsPromptlyWithAClientConnected) {
  auto server = startServer();  // default deadline: 5 s
  ASSERT_TRUE(server);
  HttpConnection idle(server->port());
  ASSERT_EQ(httpGet(server->port(), "/a").status, 200);
  const auto start = Clock::now();
  // Destruction has to close the idle connection itself: waiting for its 5 s deadline would exceed
  // the 2 s allowed here.
  server.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(idle.waitClosed(1s));
}

TEST(Server, FailsToStartOnAPortInUseWithTheSystemsReason) {
  int port = 0;
  // Fills in port and keeps it occupied. The descriptor must stay open until start has been tried,
  // or the port would be free again.
  const int fd = testsupport::listenOnLoopback(port);
  auto server = Server::start(ListenAddress{"127.0.0.1", port}, {});
  ::close(fd);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "Address already in use");

  // Names under .invalid are reserved and do not resolve. The wording depends on the system's
  // resolver, so only a non-empty message is required.
  auto unknown = Server::start(ListenAddress{"no-such-host.invalid", 9464}, {});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message().empty());
}

TEST(Server, ListensOnEveryAddressForAnEmptyHost) {
  const int port = testsupport::freePort();
  // A default Response carries status 200, as the request below confirms.
  auto server = Server::start(ListenAddress{"", port}, {{"/a", [] { return Response{}; }}});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(httpGet(port, "/a").status, 200);  // over 127.0.0.1
}

}  // namespace
}  // namespace http
