// The transports against a real nats-server: plain TCP, TLS (started after the
// clear-text INFO, as the server asks), WebSocket and WebSocket over TLS.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "nats/transport/dial.h"
#include "support/nats_server.h"
#include "support/net.h"
#include "support/thread_state.h"

namespace nats::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::NatsServerOptions;

// Line-oriented reading over any Stream, with a deadline per call.
class Lines {
 public:
  // Keeps a reference, so the stream must outlive this reader. Bytes read beyond a line wait in
  // buf_ and are lost with the object: use one Lines for as long as more data may follow.
  explicit Lines(Stream& s) : s_(s) {}
  // The next line without its CRLF, or the stream's error/end as an error.
  util::Result<std::string> next(std::chrono::milliseconds timeout = 5s) {
    // Set once, so all reads needed for one line share the same deadline.
    s_.setReadDeadline(Clock::now() + timeout);
    for (;;) {
      // The buffer is searched before the stream is read, because one read can bring several
      // lines. Reading first could block although a line is already here.
      if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        // Clears the deadline after a full line, so that later reads on the stream are unbounded
        // again. On the error paths below it stays set.
        s_.setReadDeadline(std::nullopt);
        return line;
      }
      std::array<char, 8192> tmp{};
      auto n = s_.read(tmp);
      if (!n) return n.error();
      // Zero bytes mean an orderly end. It is turned into an error so that callers have a single
      // kind of failure to check.
      if (*n == 0) return util::Error("end of stream");
      buf_.append(tmp.data(), *n);
    }
  }

 private:
  Stream& s_;
  std::string buf_;
};

enum class Kind { kTcp, kTls, kWs, kWss };

// Gives each parameter its suffix in the test name. GoogleTest accepts letters, digits and
// underscores there, and the names must differ.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kTcp: return "Tcp";
    case Kind::kTls: return "Tls";
    case Kind::kWs: return "WebSocket";
    case Kind::kWss: return "SecureWebSocket";
  }
  return "?";
}

NatsServerOptions optionsFor(Kind k) {
  NatsServerOptions o;
  // For kWss this stays false: TLS then belongs to the WebSocket listener, not to the client port.
  o.tls = k == Kind::kTls;
  o.websocket = k == Kind::kWs || k == Kind::kWss;
  o.websocketTls = k == Kind::kWss;
  return o;
}

TlsOptions tlsFor(const NatsServer& server, const std::string& name = "localhost") {
  TlsOptions t;
  t.serverName = name;
  t.caFile = server.certificates()->caFile;
  return t;
}

// Opens the stream and returns it with the server's INFO line already read.
struct Opened {
  std::unique_ptr<Stream> stream;
  std::string info;
};

// Builds the layers from the bottom up: TCP, then TLS, WebSocket or both, according to the kind.
// The first step that fails returns its error, and the layers opened so far are closed by their
// owners.
util::Result<Opened> openTo(const NatsServer& server, Kind k) {
  // Taken before dialling, so the TCP, TLS and WebSocket steps draw on the same 5 s. The dial also
  // has its own limit of 2 s.
  auto deadline = Clock::now() + 5s;
  const int port = (k == Kind::kWs || k == Kind::kWss) ? server.wsPort() : server.port();
  auto tcp = dialTcp("127.0.0.1", port, 2s);
  if (!tcp) return tcp.error();
  std::unique_ptr<Stream> s;
  std::string info;
  switch (k) {
    case Kind::kTcp:
      s = std::move(*tcp);
      break;
    case Kind::kTls: {
      // The server greets in the clear, then waits for the client's hello.
      Lines lines(**tcp);
      // This temporary reader may go away after one line: the server sends nothing more until the
      // TLS handshake starts, so no bytes are lost in its buffer.
      auto line = lines.next();
      if (!line) return line.error();
      info = *line;
      auto tls = startTls(std::move(*tcp), tlsFor(server), deadline);
      if (!tls) return tls.error();
      s = std::move(*tls);
      break;
    }
    case Kind::kWs:
    case Kind::kWss: {
      std::unique_ptr<Stream> below = std::move(*tcp);
      // Here TLS starts at once, with no clear-text line before it, unlike kTls above. INFO comes
      // later, inside the WebSocket.
      if (k == Kind::kWss) {
        // startTls wants a TcpStream, while `below` is typed as Stream. The downcast holds because
        // `below` still owns the object that dialTcp returned; release() passes that ownership on.
        auto tls = startTls(std::unique_ptr<TcpStream>(static_cast<TcpStream*>(below.release())), tlsFor(server),
                            deadline);
        if (!tls) return tls.error();
        below = std::move(*tls);
      }
      WebSocketOptions w;
      w.host = "127.0.0.1:" + std::to_string(port);
      w.secure = k == Kind::kWss;
      auto ws = startWebSocket(std::move(below), w, deadline);
      if (!ws) return ws.error();
      s = std::move(*ws);
      break;
    }
  }
  // Empty for all kinds except kTls, whose INFO was read before the handshake. The server greets
  // once, so a second read there would run into the time-out.
  if (info.empty()) {
    Lines lines(*s);
    auto line = lines.next();
    if (!line) return line.error();
    info = *line;
  }
  return Opened{std::move(s), info};
}

// Ends with its CRLF so that tests can append further commands. With verbose off there is no +OK,
// and the first line back is the answer to the PING.
constexpr std::string_view kConnect = "CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\n";

// True once thread `tid` sits in ppoll, i.e. a read or write really is blocked.
bool blockedInPoll(pid_t tid) { return testsupport::blockedIn(tid, SYS_ppoll); }

class TransportTest : public ::testing::TestWithParam<Kind> {
 protected:
  // A fresh server for each test and kind, because one of the tests stops it.
  void SetUp() override { server_ = std::make_unique<NatsServer>(optionsFor(GetParam())); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "nats-server log:\n" << server_->logText();
  }
  std::unique_ptr<NatsServer> server_;
};

TEST_P(TransportTest, GreetingThenConnectAndPingGetPong) {
  auto o = openTo(*server_, GetParam());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->info.rfind("INFO {", 0), 0u) << o->info;
  // write() returns an Error, which is true when something went wrong. A Result is the other way
  // round: true means it holds a value.
  ASSERT_FALSE(o->stream->write(std::string(kConnect) + "PING\r\n"));
  Lines lines(*o->stream);
  auto reply = lines.next();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "PONG");
}

TEST_P(TransportTest, PublishingThreadAndReadingThreadShareOneStream) {
  auto o = openTo(*server_, GetParam());
  ASSERT_TRUE(o) << o.error().message();
  Stream& s = *o->stream;
  ASSERT_FALSE(s.write(std::string(kConnect) + "SUB load 1\r\nPING\r\n"));
  Lines lines(s);
  auto pong = lines.next();
  ASSERT_TRUE(pong) << pong.error().message();
  ASSERT_EQ(*pong, "PONG");

  constexpr int kMessages = 3000;
  // Long enough for the largest body cut from it, 199 bytes.
  const std::string payload(200, 'p');
  std::atomic<bool> writerFailed{false};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      // Sizes vary so that frames and records end at different places.
      std::string body = payload.substr(0, 100 + i % 100);
      // The server echoes a client's own messages to its subscription, so this one stream carries
      // the load in both directions at once.
      if (s.write("PUB load " + std::to_string(body.size()) + "\r\n" + body + "\r\n")) {
        writerFailed = true;
        return;
      }
    }
  });
  int got = 0;
  while (got < kMessages) {
    auto line = lines.next(10s);
    if (!line) {
      ADD_FAILURE() << "after " << got << " messages: " << line.error().message();
      break;
    }
    // Skips lines that are not deliveries. After a matching line the next one is the body, which
    // consists of 'p' only and so cannot contain a line end.
    if (line->rfind("MSG load 1 ", 0) != 0) continue;  // a server PING, say
    auto body = lines.next(10s);
    ASSERT_TRUE(body);
    // Messages on one connection keep their order, so the count gives the expected size: message
    // 250 has 100 + 250 % 100 = 150 bytes. A lost or swapped message shows up here.
    ASSERT_EQ(body->size(), static_cast<std::size_t>(100 + got % 100));
    ++got;
  }
  writer.join();
  EXPECT_FALSE(writerFailed);
  EXPECT_EQ(got, kMessages);
}

TEST_P(TransportTest, CloseFromAnotherThreadEndsABlockedRead) {
  auto o = openTo(*server_, GetParam());
  ASSERT_TRUE(o) << o.error().message();
  // Written by the reader thread and polled by the test; 0 means the reader has not started yet.
  // It must be the kernel's thread id, which blockedInPoll looks up.
  std::atomic<pid_t> tid{0};
  auto reader = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::array<char, 64> buf{};
    auto n = o->stream->read(buf);  // no deadline: only close() can end it
    return n ? std::string("read returned") : n.error().message();
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return tid != 0; }, 5s));
  // Without this check close() might run before the read, and the test would pass without a
  // blocked read ever being woken.
  ASSERT_TRUE(blockedInPoll(tid));
  std::thread closer([&] { o->stream->close(); });
  closer.join();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_NE(reader.get().find("use of closed network connection"), std::string::npos);
  // An Error is expected here: a closed stream refuses writes too.
  EXPECT_TRUE(o->stream->write("PING\r\n"));
}

TEST_P(TransportTest, ServerStopEndsTheStream) {
  auto o = openTo(*server_, GetParam());
  ASSERT_TRUE(o) << o.error().message();
  server_->stop();
  Lines lines(*o->stream);
  // Whatever the transport: an orderly end or an error, well before the deadline.
  auto start = Clock::now();
  auto line = lines.next(10s);
  EXPECT_FALSE(line);
  // A read that merely ran to its 10 s deadline would also give an error, so the elapsed time is
  // what proves that the stream ended by itself.
  EXPECT_LT(Clock::now() - start, 9s);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, TransportTest, ::testing::Values(Kind::kTcp, Kind::kTls, Kind::kWs, Kind::kWss),
                         kindName);

class TlsVerification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NatsServerOptions o;
    o.tls = true;
    // One server for the whole suite. The tests change the client's options alone, so none of them
    // disturbs the next.
    server_ = new NatsServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // TCP, the clear-text INFO, then the TLS handshake.
  static util::Result<std::unique_ptr<Stream>> handshake(const TlsOptions& t) {
    auto tcp = dialTcp("127.0.0.1", server_->port(), 2s);
    if (!tcp) return tcp.error();
    Lines lines(**tcp);
    auto info = lines.next();
    if (!info) return info.error();
    // Makes a server without TLS fail with a text of its own, distinct from the handshake errors
    // the tests look for.
    if (info->find("\"tls_required\":true") == std::string::npos) return util::Error("no TLS offered: " + *info);
    return startTls(std::move(*tcp), t, Clock::now() + 5s);
  }

  static NatsServer* server_;
};
NatsServer* TlsVerification::server_ = nullptr;

TEST_F(TlsVerification, HostNameMustMatchTheCertificate) {
  struct Case {
    std::string name;
    std::string error;  // empty: the handshake succeeds
  };
  const std::vector<Case> cases = {
      {"localhost", ""},
      {"127.0.0.1", ""},
      {"LOCALHOST", ""},
      {"wrong.example", "hostname mismatch"},
      {"127.0.0.2", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = handshake(tlsFor(*server_, c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_FALSE((*s)->write(std::string(kConnect) + "PING\r\n"));
      Lines lines(**s);
      auto reply = lines.next();
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(*reply, "PONG");
    } else {
      ASSERT_FALSE(s);
      const std::string& m = s.error().message();
      EXPECT_EQ(m.rfind("tls: handshake: error:", 0), 0u) << m;
      EXPECT_NE(m.find("certificate verify failed"), std::string::npos) << m;
      EXPECT_NE(m.find(c.error), std::string::npos) << m;
    }
  }
}

TEST_F(TlsVerification, ChainMustLeadToATrustedRoot) {
  testsupport::TempDir dir;
  auto other = testsupport::makeTestCertificates(dir, "other");
  TlsOptions t = tlsFor(*server_);
  // The host name still matches, so the foreign root is the one reason left for the handshake to
  // fail.
  t.caFile = other.caFile;
  auto s = handshake(t);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("certificate verify failed"), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("unable to get local issuer certificate"), std::string::npos)
      << s.error().message();
}

// The library keeps its own promise: this process does not ignore SIGPIPE,
// so one raised by a TLS write would end it.
TEST(TlsStream, WriteToAShutSocketFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the process, so a raised signal cannot go unnoticed.
  const auto oldAction = ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t oldMask;
  // A blocked SIGPIPE would stay pending instead of ending the process, and the test would pass
  // wrongly.
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &pipe, &oldMask), 0);

  NatsServerOptions o;
  o.tls = true;
  NatsServer server(o);
  auto tcp = dialTcp("127.0.0.1", server.port(), 2s);
  ASSERT_TRUE(tcp) << tcp.error().message();
  // Taken before startTls receives the stream, because the test needs the raw socket underneath
  // the TLS layer.
  const int fd = (*tcp)->fd();
  Lines lines(**tcp);
  ASSERT_TRUE(lines.next());
  auto tls = startTls(std::move(*tcp), tlsFor(server), Clock::now() + 5s);
  ASSERT_TRUE(tls) << tls.error().message();
  // A socket shut for writing fails every send with EPIPE, which raises SIGPIPE
  // unless the send asks it not to: the same as a send after the peer's reset
  // has been taken off the socket, without racing the reader for it.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  // 16384 bytes is the most plaintext that one TLS record may carry.
  util::Error err = (*tls)->write(std::string(16384, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write tls: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("Broken pipe"), std::string::npos) << err.message();

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::signal(SIGPIPE, oldAction);
}

TEST_F(TlsVerification, DefaultVerifyPathsHonourSslCertFile) {
  TlsOptions t = tlsFor(*server_);
  // With no CA file given, verification falls back to OpenSSL's default paths.
  t.caFile.clear();
  const char* old = std::getenv("SSL_CERT_FILE");
  // A copy, because changing the environment may invalidate the pointer from getenv. Later `old`
  // is only compared with null, to tell an unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = handshake(t);
  EXPECT_FALSE(untrusted);  // the test CA is not among the system's roots
  ::setenv("SSL_CERT_FILE", server_->certificates()->caFile.c_str(), 1);
  // The same process must see the new value, so the default paths have to be looked up for this
  // handshake and not remembered from the last one.
  auto trusted = handshake(t);
  EXPECT_TRUE(trusted) << trusted.error().message();
  if (old != nullptr) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace nats::transport
