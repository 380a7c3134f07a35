/*
 * Runs a real Server on loopback and checks it from the client's side, mostly through raw sockets,
 * so that broken, oversized, slow and silent requests can be sent. A test starts the server with
 * routes and settings, talks to the port it reports, and stops it by destroying it. The timing
 * tests compare elapsed time with bounds set well apart from the deadline in question. Where
 * handlers must be caught in the middle of an answer, a Gate shared by test and handler holds them
 * there. Anything a handler captures must outlive the server, because handlers run on the server's
 * own threads.
 */
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpConnection;
using testsupport::httpExchange;
using testsupport::httpGet;

// Starts a server with one healthy and one failing route. On failure it records the reason and
// returns null, so callers assert the pointer before use. The handler of /a keeps the calls
// pointer, so the counter must be declared before the server and thus be destroyed after it.
std::unique_ptr<Server> startServer(ServerSettings settings = {}, std::atomic<int>* calls = nullptr) {
  std::vector<Route> routes{
      {"/a",
       [calls] {
         if (calls != nullptr) ++*calls;
         return Response{200, "text/plain; version=0.0.4; charset=utf-8", "hello\n"};
       }},
      {"/down", [] { return Response{503, "text/plain; charset=utf-8", "nats: reconnecting\n"}; }},
  };
  // Port 0 lets the system pick a free port, which callers read from server->port().
  auto server = Server::start(ListenAddress{"127.0.0.1", 0}, std::move(routes), settings);
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::move(*server) : nullptr;
}

TEST(ListenAddress, ParsesHostPortBracketedIPv6AndBarePort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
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
  // The refusals cover a missing or out-of-range port, trailing letters, signs, an IPv6 address
  // without brackets, whose last colon would be ambiguous, and brackets that are empty, unclosed
  // or not followed by a colon.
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
    // 0 stands for a connection closed without a response.
    int status;
    // Null leaves the body unchecked, as for the 400, where only the status matters here.
    const char* body;
  };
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
      // RFC 9112: a header line without a colon is a bad request.
      {"GET /a HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400, nullptr},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nXYZ", 200, "hello\n"},  // bytes past the request: ignored
      // Not even a request line: hung up on, unanswered.
      {"GARBAGE\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = httpExchange(server->port(), c.request);
    // The server closes after one exchange, also for HTTP/1.1 requests that do not ask for it.
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body);
    }
    // The method is judged before the path: PUT on the unknown /b gives 405, not 404, and names
    // the allowed methods too.
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

TEST(Server, RefusesAnOversizedRequestAndGoesOnServing) {
  std::atomic<int> calls{0};
  auto server = startServer({}, &calls);
  ASSERT_TRUE(server);
  const std::string big(1 << 20, 'x');
  std::string chunked = "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 1000 is 4096 bytes, so ten chunks carry 40960 bytes without a
  // Content-Length to announce them.
  for (int i = 0; i < 10; ++i) chunked += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string request;
    std::vector<int> statuses;  // any of these
  };
  const Case cases[] = {
      // Heads far past the cap: the server's buffer for them is full first.
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", {431}},
      {"GET /" + big + " HTTP/1.1\r\n\r\n", {414}},
      // Just past the cap.
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'h') + "\r\n\r\n", {413}},
      // A body counts too: announced, or chunked.
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), {413}},
      {chunked, {413}},
  };
  for (const Case& c : cases) {
    // The first 60 characters tell the cases apart; the whole request can be over a megabyte.
    SCOPED_TRACE(c.request.substr(0, 60));
    const auto reply = httpExchange(server->port(), c.request);
    EXPECT_TRUE(reply.closed);
    EXPECT_THAT(c.statuses, testing::Contains(reply.status));
  }
  // None of the oversized requests may reach the handler.
  EXPECT_EQ(calls.load(), 0);
  // Within the cap, a body is read and ignored.
  const auto small = httpExchange(server->port(),
                                  "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
  // The request with the 9000-byte body and the plain one after it.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Server, IgnoresRangeAndAnswersTheWholeBody) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // About 3 KB of request asking for the whole body a thousand times over.
  std::string ranges = "bytes=0-";
  // Adds 999 ranges of three characters to the first, 3005 characters in all, which stays within
  // the request cap. A server that honoured them would answer 206 with a multipart body.
  for (int i = 1; i < 1000; ++i) ranges += ",0-";
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto reply =
        httpExchange(server->port(), std::string(method) + " /a HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    // (Not EXPECT_EQ: a multipart answer would fill the log.)
    EXPECT_TRUE(reply.body == (method == std::string("GET") ? "hello\n" : "")) << reply.body.size() << " bytes";
    // The length of "hello\n", for HEAD too: it announces the size that GET would send.
    EXPECT_EQ(reply.header("Content-Length"), "6");
    EXPECT_EQ(reply.header("Accept-Ranges"), "");
    EXPECT_EQ(reply.header("Content-Range"), "");
  }
}

TEST(Server, CutsOffIdleAndTricklingClientsAtTheDeadlineWhileOthersAreServed) {
  ServerSettings settings;
  settings.connectionDeadline = 3s;
  auto server = startServer(settings);
  ASSERT_TRUE(server);

  std::vector<std::unique_ptr<HttpConnection>> idle;  // connect and send nothing
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<HttpConnection>(server->port()));
  HttpConnection trickling(server->port());
  // The request line without the closing blank line, so the request stays incomplete.
  ASSERT_TRUE(trickling.send("GET /a HTTP/1.1\r\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
  // Served while the others still held on.
  for (auto& c : idle) EXPECT_FALSE(c->waitClosed(0ms));

  // The trickler sends a header byte every 50 ms; it is cut off all the same.
  const auto start = Clock::now();
  bool cut = false;
  // If new bytes renewed the deadline, the loop would run through its 400 turns of up to 50 ms,
  // about 20 s, and cut would stay false. A failed send counts as cut off as well.
  for (int i = 0; i < 400 && !cut; ++i) cut = !trickling.send("X") || trickling.waitClosed(50ms);
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(trickling.received().find("200 OK"), std::string::npos);
  for (auto& c : idle) {
    EXPECT_TRUE(c->waitClosed(5s));
    // Idle clients are closed without an error response.
    EXPECT_EQ(c->received(), "");
  }
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
}

TEST(Server, EveryConnectionOfACrowdIsCutOffAfterOneDeadline) {
  ServerSettings settings;
  settings.connectionDeadline = 1s;
  // Far fewer workers than the 12 clients. If a silent client occupied a worker for its 1 s
  // deadline, two workers would need about 6 s for the crowd, well past the 3.5 s allowed below.
  settings.maxWorkers = 2;
  auto server = startServer(settings);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> crowd;
  for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<HttpConnection>(server->port()));
  // Each deadline starts on arrival, whatever the workers do: they are all
  // gone after about one.
  const auto until = Clock::now() + 3500ms;
  for (auto& c : crowd) {
    // The clients share one end time, so the waits do not add up: each gets what the earlier ones
    // left over.
    EXPECT_TRUE(c->waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  }
  EXPECT_EQ(httpGet(server->port(), "/a").status, 200);
}

// Idle clients and clients that trickle their request wait in the event loop:
// requests that come meanwhile are answered at once, and the crowd holds no
// more than the cap, the oldest making room for the newest.
TEST(Server, ACrowdOfIdleAndTricklingClientsNeitherDelaysRequestsNorPassesTheCap) {
  ServerSettings settings;
  settings.connectionDeadline = 20s;  // the crowd stays for the whole test
  // The 110 clients opened below are far more than this, so older ones must be dropped.
  settings.maxConnections = 32;
  auto server = startServer(settings);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<HttpConnection>(server->port()));
  for (int i = 0; i < 10; ++i) {
    crowd.push_back(std::make_unique<HttpConnection>(server->port()));
    crowd.back()->send("GET /a HTTP/1.1\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    // Places 100 to 109 are the trickling clients. The result of send is ignored, since a dropped
    // client is no failure here.
    for (int i = 100; i < 110; ++i) crowd[static_cast<std::size_t>(i)]->send("X");
    const auto start = Clock::now();
    const auto reply = httpGet(server->port(), "/a");
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(Clock::now() - start, 1s);  // not one deadline, nor a worker's turn
  }
  std::size_t open = 0;
  for (auto& c : crowd) {
    // Counted from the client's side: dropped connections show up as closed.
    if (!c->waitClosed(0ms)) ++open;
    EXPECT_EQ(c->received(), "");
  }
  // The requests took a place each, and gave it back when answered.
  EXPECT_LE(open, 32u);
  // Each of the three requests can push out at most one of the 32, which leaves 29; the bound
  // allows one more.
  EXPECT_GE(open, 28u);
  // The newest of the crowd are the ones left.
  EXPECT_FALSE(crowd.back()->waitClosed(0ms));
  EXPECT_TRUE(crowd.front()->waitClosed(0ms));
}

// A gate that handlers wait on until the test opens it (bounded).
class Gate {
 public:
  // Called by a handler: reports its arrival, then blocks until open. After 10 s it returns
  // anyway, so a failing test ends instead of hanging the server's stop.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }
  // Returns once n handlers have entered pass, or false after 10 s. Tests need this before they
  // act, since sending a request does not mean its handler is running yet.
  bool waitForWaiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    // The flag stays set, so a handler that comes to pass after the opening goes straight through.
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Counts arrivals and is not lowered when a handler leaves. Like open_, it is guarded by mutex_.
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Server, PastTheCapWithEveryConnectionBeingAnsweredANewcomerIsClosedAtOnce) {
  // Declared before the server, so it is destroyed after it; the handlers use it by reference.
  Gate gate;
  ServerSettings settings;
  settings.maxConnections = 4;
  // One worker for each of the four requests. With fewer, some handlers would not start until the
  // gate opened, and waitForWaiting(4) would time out.
  settings.maxWorkers = 4;
  auto started = Server::start(ListenAddress{"127.0.0.1", 0},
                               {{"/slow",
                                 [&gate] {
                                   gate.pass();
                                   return Response{200, "text/plain", "done\n"};
                                 }}},
                               settings);
  ASSERT_TRUE(started) << started.error().message();
  auto server = std::move(*started);
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(server->port()));
    busy.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The newcomer must come after this: a connection not yet being answered could be dropped to
  // make room for it, and the cap would not show.
  ASSERT_TRUE(gate.waitForWaiting(4));
  HttpConnection newcomer(server->port());
  EXPECT_TRUE(newcomer.waitClosed(2s));
  EXPECT_EQ(newcomer.received(), "");
  // Opened after the newcomer was turned away, to show that the four answers under way were not
  // harmed by it.
  gate.open();
  for (auto& c : busy) {
    EXPECT_TRUE(c->waitClosed(5s));
    EXPECT_NE(c->received().find("\r\n\r\ndone\n"), std::string::npos) << c->received();
  }
}

TEST(Server, StopsWhileHandlersRunAndAfterTheyReturn) {
  Gate gate;
  auto started = Server::start(ListenAddress{"127.0.0.1", 0},
                               {{"/slow", [&gate] {
                                   gate.pass();
                                   return Response{200, "text/plain", "done\n"};
                                 }}});
  ASSERT_TRUE(started) << started.error().message();
  auto server = std::move(*started);
  HttpConnection a(server->port());
  HttpConnection b(server->port());
  a.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.waitForWaiting(2));
  // The opening needs its own thread, because reset below blocks this one until the handlers
  // return. The jthread joins at the end of the test, before the gate it refers to goes away.
  std::jthread opener([&gate] {
    std::this_thread::sleep_for(200ms);  // the stop must wait for the handlers
    gate.open();
  });
  const auto start = Clock::now();
  server.reset();
  // The lower bound is under the 200 ms sleep because the opener may start sleeping a little
  // before the clock is read.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // Cut off at the stop: closed, unanswered.
  EXPECT_TRUE(a.waitClosed(1s));
  EXPECT_TRUE(b.waitClosed(1s));
  EXPECT_EQ(a.received(), "");
}

TEST(Server, ListensWithABacklogOfAtLeast128) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // For a listening socket, ss shows the backlog as Send-Q.
  std::string out;
  testsupport::SpawnOptions ss;
  // The options drop the heading, keep listening TCP sockets and print numbers. The filter leaves
  // just this server's port, so one line is expected.
  ss.argv = {"ss", "-Hltn", "sport = :" + std::to_string(server->port())};
  ASSERT_EQ(testsupport::runCommand(ss, 10s, &out), 0) << out;
  std::istringstream fields(out);
  std::string state;
  int recvQ = -1;
  int sendQ = -1;
  fields >> state >> recvQ >> sendQ;
  EXPECT_EQ(state, "LISTEN") << out;
  // Output with too few fields leaves sendQ below 128, so unreadable output fails here as well.
  EXPECT_GE(sendQ, 128) << out;
}

TEST(Server, StopsPromptlyWithAClientConnected) {
  auto server = startServer();  // default deadline: 5 s
  ASSERT_TRUE(server);
  HttpConnection idle(server->port());
  ASSERT_EQ(httpGet(server->port(), "/a").status, 200);
  const auto start = Clock::now();
  server.reset();
  // Less than the 5 s deadline, so the stop cannot have waited for the idle client to run into it.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(idle.waitClosed(1s));
}

TEST(Server, FailsToStartOnAPortInUseWithTheSystemsReason) {
  int port = 0;
  // Takes a port and writes its number to port. The socket has to stay open until the start has
  // been tried, or the port would be free again.
  const int fd = testsupport::listenOnLoopback(port);
  auto server = Server::start(ListenAddress{"127.0.0.1", port}, {});
  ::close(fd);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "Address already in use");

  // The .invalid domain is reserved and does not resolve. The resolver's wording differs between
  // systems, so the message is only required not to be empty.
  auto unknown = Server::start(ListenAddress{"no-such-host.invalid", 9464}, {});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message().empty());
}

TEST(Server, ListensOnEveryAddressForAnEmptyHost) {
  const int port = testsupport::freePort();
  auto server = Server::start(ListenAddress{"", port}, {{"/a", [] { return Response{}; }}});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(httpGet(port, "/a").status, 200);  // over 127.0.0.1
  // And over ::1, where the host has IPv6.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Saved at once, because later calls may overwrite errno.
  const int error = errno;
  if (connected) {
    const std::string request = "GET /a HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[64] = {};
    // MSG_WAITALL gathers up to 63 bytes, so a response arriving in pieces is not judged by its
    // first one. More than 12 bytes are needed to cover "HTTP/1.1 200", and the last byte of the
    // zeroed buffer stays as the terminator.
    EXPECT_GT(::recv(fd, buf, sizeof buf - 1, MSG_WAITALL), 12);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 200")) << buf;
  } else {
    // A host without IPv6 passes with one of these errors; another one, such as a refused
    // connection, means that the server is not listening there.
    EXPECT_TRUE(error == EADDRNOTAVAIL || error == ENETUNREACH || error == EAFNOSUPPORT) << std::strerror(error);
  }
  ::close(fd);
}

}  // namespace
}  // namespace http
