// TCP and TLS streams against bare loopback sockets: error texts, deadlines,
// close() from another thread, and SIGPIPE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "nats/transport/dial.h"
#include "support/net.h"
#include "support/thread_state.h"

namespace nats::transport {
namespace {

using namespace std::chrono_literals;

// A bare TCP server on the loopback address, listening from construction on. Tests decide for
// themselves whether to accept, answer or stay silent.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname() then reads back
    // which it was. Tests running side by side therefore do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Once listen() succeeds the kernel completes connections by itself, up to the backlog. A test
    // can thus dial first and call accept() afterwards on the same thread.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A failed dial is recorded and gives null, as ASSERT cannot be used in a function that returns a
// value. Tests that use the stream directly check it first.
std::unique_ptr<TcpStream> dialOrDie(int port) {
  auto s = dialTcp("127.0.0.1", port, 2s);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// True once thread `tid` sits in ppoll, i.e. a read or write really is blocked.
bool blockedInPoll(pid_t tid) { return testsupport::blockedIn(tid, SYS_ppoll); }

TEST(TcpDial, ErrorsNameTheTargetAndKeepThePlatformText) {
  int closed = testsupport::freePort();
  auto refused = dialTcp("127.0.0.1", closed, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": Connection refused");

  // Just the start is compared, because the reason depends on whether the machine has IPv6. The
  // address is in brackets to keep its colons apart from the port.
  auto v6 = dialTcp("::1", closed, 1s);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message().rfind("dial tcp [::1]:" + std::to_string(closed) + ": ", 0), 0u)
      << v6.error().message();

  // Ports end at 65535, so 70000 is refused with its own text rather than one from the platform.
  auto badPort = dialTcp("127.0.0.1", 70000, 1s);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message(), "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(TcpDial, SocketIsNonBlockingCloseOnExecAndNoDelayAndNamesResolve) {
  Listener l;
  // "localhost" may also give ::1, where nothing listens: the other address must still be tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto s = dialTcp(host, l.port(), 2s);
    ASSERT_TRUE(s) << s.error().message();
    int fd = (*s)->fd();
    // Close-on-exec belongs to the descriptor and non-blocking to the open file, hence two
    // different queries.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

TEST(TcpStreamTest, ReadDeadlineFailsTheReadAndCanBeLifted) {
  Listener l;
  auto s = dialOrDie(l.port());
  ASSERT_TRUE(s);
  int peer = l.accept();
  std::array<char, 16> buf{};
  // The peer is connected but silent, so nothing except this deadline can end the read.
  s->setReadDeadline(Clock::now() + 50ms);
  auto timedOut = s->read(buf);
  ASSERT_FALSE(timedOut);
  const std::string& msg = timedOut.error().message();
  // The local port is chosen by the kernel and unknown here, so the message is checked in two
  // pieces around it.
  EXPECT_EQ(msg.rfind("read tcp 127.0.0.1:", 0), 0u) << msg;
  EXPECT_NE(msg.find("->127.0.0.1:" + std::to_string(l.port()) + ": i/o timeout"), std::string::npos) << msg;

  // The old deadline has already passed and would fail the next read at once if it stayed. The
  // read also shows that a timeout leaves the stream usable.
  s->setReadDeadline(std::nullopt);
  ASSERT_EQ(::send(peer, "hi", 2, 0), 2);
  auto n = s->read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf.data(), *n), "hi");
}

TEST(TcpStreamTest, PeerEndReadsAsZeroAndWritesFailWithoutSigpipe) {
  // The default action would end this test process.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  Listener l;
  auto s = dialOrDie(l.port());
  ASSERT_TRUE(s);
  ::close(l.accept());
  std::array<char, 16> buf{};
  auto n = s->read(buf);
  // An orderly end is a successful read of zero bytes, not an error.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);

  util::Error err;
  // The first write can still succeed, because the kernel takes the bytes before the peer's reset
  // arrives. The loop goes on until an error shows, for at most 100 writes of 4096 bytes.
  for (int i = 0; i < 100 && !err; ++i) err = s->write(std::string(4096, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write tcp 127.0.0.1:", 0), 0u) << err.message();
  // Which of the two texts appears depends on when the reset is noticed.
  EXPECT_TRUE(err.message().find("Broken pipe") != std::string::npos ||
              err.message().find("Connection reset by peer") != std::string::npos)
      << err.message();
  ::signal(SIGPIPE, old);
}

TEST(TcpStreamTest, CloseFromAnotherThreadWakesBlockedReadAndWrite) {
  Listener l;
  auto s = dialOrDie(l.port());
  ASSERT_TRUE(s);
  int peer = l.accept();  // never reads, so a large write fills the buffers and blocks

  // The threads publish their ids here so that the test can look up what they are blocked in. Zero
  // means not started yet.
  std::atomic<pid_t> readerTid{0};
  std::atomic<pid_t> writerTid{0};
  auto reader = std::async(std::launch::async, [&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::array<char, 16> buf{};
    auto r = s->read(buf);
    return r ? std::string("read returned data") : r.error().message();
  });
  auto writer = std::async(std::launch::async, [&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    // These 64 MiB are far more than the socket buffers hold.
    util::Error e = s->write(std::string(64 << 20, 'w'));
    return e ? e.message() : std::string("write completed");
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return readerTid != 0 && writerTid != 0; }, 5s));
  // Both threads must be seen blocked before close(). Otherwise the close could come first, and
  // the test would cover just calls on a stream already closed.
  ASSERT_TRUE(blockedInPoll(readerTid));
  ASSERT_TRUE(blockedInPoll(writerTid));

  s->close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  // The placeholder texts the threads return on success contain neither of the expected pieces, so
  // an unexpected success fails here too.
  EXPECT_NE(reader.get().find("read tcp "), std::string::npos);
  EXPECT_NE(writer.get().find(": use of closed network connection"), std::string::npos);
  // Idempotent, and later calls fail the same way.
  s->close();
  std::array<char, 4> buf{};
  auto again = s->read(buf);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("use of closed network connection"), std::string::npos);

  // The peer learns of the close at once (shutdown), not only when the object dies.
  ::fcntl(peer, F_SETFL, O_NONBLOCK);
  // The peer first has to read what the writer got through before it sees the end. EAGAIN means
  // nothing has arrived yet and the check is repeated; zero or another error, such as a reset,
  // counts as the end.
  bool sawEnd = testsupport::waitUntil(
      [&] {
        char tmp[65536];
        ssize_t n;
        while ((n = ::recv(peer, tmp, sizeof tmp, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno != EAGAIN);
      },
      5s);
  EXPECT_TRUE(sawEnd);
}

TEST(TlsHandshake, FailuresBeforeAnyCertificate) {
  TlsOptions o;
  o.serverName = "localhost";
  {
    SCOPED_TRACE("silent server");
    Listener l;  // the kernel accepts; nobody ever answers
    // The deadline is a point in time, 200 ms from now, and has to end the handshake, since no
    // reply will come.
    auto s = startTls(dialOrDie(l.port()), o, Clock::now() + 200ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "tls: handshake: i/o timeout");
  }
  {
    SCOPED_TRACE("server hangs up");
    Listener l;
    auto tcp = dialOrDie(l.port());
    ::close(l.accept());
    auto s = startTls(std::move(tcp), o, Clock::now() + 2s);
    ASSERT_FALSE(s);
    // The reason after the prefix is left open, because a hang-up may show as an end of stream or
    // as a reset.
    EXPECT_EQ(s.error().message().rfind("tls: handshake: ", 0), 0u) << s.error().message();
  }
  {
    SCOPED_TRACE("server speaks plain text");
    Listener l;
    auto tcp = dialOrDie(l.port());
    int peer = l.accept();
    // A NATS server greets in plain text. The client finds this line where a TLS record is due,
    // and OpenSSL reads its bytes as a wrong version.
    std::string info = "INFO {\"server_id\":\"x\"}\r\n";
    ASSERT_EQ(::send(peer, info.data(), info.size(), 0), (ssize_t)info.size());
    auto s = startTls(std::move(tcp), o, Clock::now() + 2s);
    ASSERT_FALSE(s);
    // OpenSSL's own text is passed on.
    EXPECT_EQ(s.error().message().rfind("tls: handshake: error:", 0), 0u) << s.error().message();
    EXPECT_NE(s.error().message().find("wrong version number"), std::string::npos) << s.error().message();
  }
  {
    SCOPED_TRACE("missing CA file");
    Listener l;
    // A copy keeps the bad path out of the shared options. The message names the loading step and
    // not the handshake, so the file problem is reported rather than a timeout on the silent
    // server.
    TlsOptions bad = o;
    bad.caFile = "/nonexistent/ca.pem";
    auto s = startTls(dialOrDie(l.port()), bad, Clock::now() + 2s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("tls: loading CA file /nonexistent/ca.pem: error:", 0), 0u)
        << s.error().message();
  }
}

}  // namespace
}  // namespace nats::transport
