// Our client against a real nats-server, with libnats as the independent peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "nats/connection.h"
#include "peer.h"
#include "support/nats_server.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;
using nats::Connection;
using natstest::Inbox;
using natstest::Publisher;

// With these options connect() hands back a connection even if the server is down, retries have no
// limit, and nothing published while down is kept: the negative buffer size makes publish() fail
// at once. Tests append their own options, and a later one replaces an earlier one of the same
// kind.
std::vector<nats::Option> baseOptions(const std::string& user, const std::string& password) {
  return {nats::withName("itest"), nats::withUserInfo(user, password), nats::withReconnectWait(200ms),
          nats::withMaxReconnects(-1), nats::withRetryOnFailedConnect(true), nats::withReconnectBufSize(-1)};
}

std::string withCredentials(const std::string& url, const std::string& user, const std::string& password) {
  return "nats://" + user + ":" + password + "@" + url.substr(std::string("nats://").size());
}

testsupport::NatsServerOptions userServer() {
  testsupport::NatsServerOptions o;
  o.user = "agent";
  o.password = "s3cret";
  return o;
}

TEST(NatsConnection, DeliversSingleTokenSubjectsWithAcceptedCredentials) {
  testsupport::NatsServer server(userServer());
  const auto opts = baseOptions("agent", "s3cret");
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  // The publisher uses a connection of its own, so nothing orders its messages after our
  // subscription. This round trip makes sure the server has the subscription first.
  ASSERT_FALSE((*conn)->flush(10s));
  EXPECT_FALSE((*conn)->lastError()) << (*conn)->lastError().message();
  EXPECT_EQ((*conn)->status(), Connection::Status::Connected);

  Publisher pub(withCredentials(server.url(), "agent", "s3cret"));
  // The wildcard "*" matches exactly one token, so this subject with two must not be delivered. It
  // is sent first, so it would also have arrived first.
  pub.publish("a.b", "agent-hello", "dotted");
  // The explicit length keeps the payload a matter of bytes, not of text.
  pub.publish("agent1", "agent-hello", std::string("\x81\xa1k\x01", 4));
  pub.publish("agent2", "", "no reply");
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(inbox.waitFor(2, 5s));
  // The dotted subject must never arrive: check after one more round trip.
  ASSERT_FALSE((*conn)->flush(5s));
  const auto got = inbox.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, "agent1");
  EXPECT_EQ(got[0].reply, "agent-hello");
  EXPECT_EQ(got[0].payload, std::string("\x81\xa1k\x01", 4));
  EXPECT_EQ(got[1].subject, "agent2");
  EXPECT_EQ(got[1].reply, "");
  EXPECT_EQ(got[1].payload, "no reply");
}


// Collects report lines instead of writing them to stderr.
struct Reports {
  // Guards lines, since the hook may run on a thread of the connection while the test reads.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The hook keeps a pointer to this object, so a Reports must be declared before the connection
  // that uses it, in order to be destroyed after it.
  nats::Hooks hooks() {
    nats::Hooks h;
    h.report = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      // Makes a string of its own, because the view need not stay valid after the call.
      lines.emplace_back(line);
    };
    return h;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

bool waitForStatus(Connection& conn, Connection::Status want, std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return conn.status() == want; }, timeout);
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Retries are unlimited here, yet a second refusal of the same login must close the connection
// instead of going on for ever.
TEST(NatsConnection, WrongPasswordClosesAfterOneRetryWithTheServersText) {
  testsupport::NatsServer server(userServer());
  std::atomic<int> closedCalls{0};
  Reports reports;
  auto opts = baseOptions("agent", "wrong");
  // Replaces the 200 ms of the base options, so that the number of pauses can be told from the
  // elapsed time.
  opts.push_back(nats::withReconnectWait(2000ms));
  opts.push_back(nats::withClosedHandler([&] { ++closedCalls; }));
  opts.push_back(nats::withHooks(reports.hooks()));
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  // Started while the login is still being refused, this flush stays pending through the pause and
  // ends when the connection closes, well before its own 10 s.
  const util::Error flushed = (*conn)->flush(10s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(flushed.message(), "nats: connection closed");
  EXPECT_EQ((*conn)->lastError().message(), "nats: Authorization Violation");
  EXPECT_EQ((*conn)->status(), Connection::Status::Closed);
  // One pause of 2 s (+ jitter) between the two refusals.
  EXPECT_GE(elapsed, 1900ms);
  // A second pause would bring the total to at least 4 s, so this bound limits the retries to one.
  EXPECT_LT(elapsed, 4000ms);
  // The handler may run a little after flush() has returned, hence the wait.
  EXPECT_TRUE(testsupport::waitUntil([&] { return closedCalls.load() == 1; }, 2s));
  // Refusals before any successful connection are not reported.
  EXPECT_TRUE(reports.snapshot().empty());
}

// Without the retry option the first refusal is the result of connect() itself, and there is no
// connection to ask for its last error.
TEST(NatsConnection, WrongPasswordWithoutRetryFailsTheConnectCall) {
  testsupport::NatsServer server(userServer());
  const std::vector<nats::Option> opts{nats::withUserInfo("agent", "wrong")};
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "nats: Authorization Violation");
}

TEST(NatsConnection, ServerDownAtStartIsReachedLater) {
  testsupport::NatsServer server(userServer());
  // Started and stopped again so that the URL belongs to a real server that can come back later.
  server.stop();
  const auto opts = baseOptions("agent", "s3cret");
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->status(), Connection::Status::Reconnecting);
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  // A flush that runs out of time reports it to its caller only: the next line checks that neither
  // the timeout nor the failed attempts to connect became the last error.
  EXPECT_EQ((*conn)->flush(500ms).message(), "nats: timeout");
  EXPECT_FALSE((*conn)->lastError());
  // The negative buffer size at work: the message is refused at once, not queued for later.
  EXPECT_EQ((*conn)->publish("x", "", "held").message(), "nats: outbound buffer limit exceeded");

  server.start();
  ASSERT_TRUE(waitForStatus(**conn, Connection::Status::Connected, 10s));
  // The subscription was made while no server was there. This round trip shows it has been sent by
  // now, before the other client publishes.
  ASSERT_FALSE((*conn)->flush(5s));
  Publisher pub(withCredentials(server.url(), "agent", "s3cret"));
  pub.publish("late", "agent-hello", "p");
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  EXPECT_EQ(inbox.messages()[0].subject, "late");
}

TEST(NatsConnection, FlushStartedWhileDownCompletesAfterTheServerComesUp) {
  testsupport::NatsServer server(userServer());
  server.stop();
  const auto opts = baseOptions("agent", "s3cret");
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  std::atomic<bool> done{false};
  util::Error result;
  // The server is started without waiting for this thread to enter flush(), so the flush may begin
  // just before or during the start; it has to succeed either way.
  std::thread flusher([&] {
    result = (*conn)->flush(10s);
    done = true;
  });
  server.start();
  // The join is also what makes it right to read the plain variable result below.
  flusher.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result) << result.message();
}

TEST(NatsConnection, RestartedServerGetsTheSubscriptionAgainWithTheSameId) {
  auto so = userServer();
  so.debug = true;
  testsupport::NatsServer server(so);
  const auto opts = baseOptions("agent", "s3cret");
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  ASSERT_FALSE((*conn)->flush(5s));

  server.stop();
  // Wait for the loss first. Otherwise the wait for Connected could be met by the old link, before
  // the client has noticed that the server is gone.
  ASSERT_TRUE(waitForStatus(**conn, Connection::Status::Reconnecting, 5s));
  server.start();
  ASSERT_TRUE(waitForStatus(**conn, Connection::Status::Connected, 10s));
  ASSERT_FALSE((*conn)->flush(5s));
  // The debug log covers both runs of the server: one line from the first subscription and one
  // from its renewal. The 1 is the subscription id, so a renewal under a new id would leave the
  // count at 1.
  EXPECT_EQ(count(server.logText(), "[SUB * 1]"), 2u) << server.logText();

  Publisher pub(withCredentials(server.url(), "agent", "s3cret"));
  pub.publish("again", "agent-hello", "p");
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
}

TEST(NatsConnection, RefusedSubscriptionIsTheLastErrorAfterFlush) {
  testsupport::NatsServerOptions so;
  so.authorization = R"(users: [{user: "agent", password: "s3cret", permissions: {subscribe: {deny: ["*"]}}}])";
  testsupport::NatsServer server(so);
  Reports reports;
  auto opts = baseOptions("agent", "s3cret");
  opts.push_back(nats::withHooks(reports.hooks()));
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  // Sending the subscription succeeds; the refusal comes back from the server later, as a message
  // of its own.
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  // The server handles the subscription before the flush's ping, so its refusal arrives ahead of
  // the reply and is already recorded when flush() returns. The refusal does not fail the flush or
  // end the connection.
  EXPECT_FALSE((*conn)->flush(5s));
  const std::string expected = "nats: Permissions Violation for Subscription to \"*\"";
  EXPECT_EQ((*conn)->lastError().message(), expected);
  EXPECT_EQ((*conn)->status(), Connection::Status::Connected);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !reports.snapshot().empty(); }, 2s));
  std::string line = reports.snapshot()[0];
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The pattern has to match the whole line, so the line break, checked just above, is taken off
  // first.
  line.pop_back();
  EXPECT_THAT(line, testing::MatchesRegex(R"(nats: Permissions Violation for Subscription to "\*" on connection \[[1-9][0-9]*\])"));
}

TEST(NatsConnection, TlsWhenTheSchemeOrTheGreetingDemandsIt) {
  testsupport::NatsServerOptions so = userServer();
  so.tls = true;
  testsupport::NatsServer server(so);
  nats::Hooks hooks;
  hooks.caFile = server.certificates()->caFile;
  for (const std::string& url : {server.tlsUrl(), server.url()}) {
    SCOPED_TRACE(url);
    auto opts = baseOptions("agent", "s3cret");
    opts.push_back(nats::withHooks(hooks));
    auto conn = Connection::connect(url, opts);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_EQ((*conn)->status(), Connection::Status::Connected) << (*conn)->lastError().message();
    Inbox inbox;
    ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
    ASSERT_FALSE((*conn)->flush(5s));
    // The client receives its own message through the wildcard subscription, so both directions
    // are used over TLS.
    ASSERT_FALSE((*conn)->publish("self", "agent-hello", "over tls"));
    ASSERT_TRUE(inbox.waitFor(1, 5s));
    EXPECT_EQ(inbox.messages()[0].payload, "over tls");
  }
}

// The reverse of the case above: the client insists on TLS and the server does not offer it. The
// connection must fail rather than carry on in plain text.
TEST(NatsConnection, TlsSchemeAgainstAPlainServerIsRefused) {
  testsupport::NatsServer server;
  const std::string url = "tls://127.0.0.1:" + std::to_string(server.port());
  const std::vector<nats::Option> opts{nats::withName("x")};
  auto conn = Connection::connect(url, opts);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "nats: secure connection not available");
}

// No CA file is handed over through the hooks, so the test authority is unknown to the client, and
// without the retry option the failed handshake is returned by connect().
TEST(NatsConnection, UntrustedCertificateFailsTheHandshake) {
  testsupport::NatsServerOptions so;
  so.tls = true;
  testsupport::NatsServer server(so);
  const std::vector<nats::Option> opts{nats::withName("x")};  // system roots only
  auto conn = Connection::connect(server.tlsUrl(), opts);
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().message().empty());
}

TEST(NatsConnection, WebSocketListenerPlainAndOverTls) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    testsupport::NatsServerOptions so = userServer();
    so.websocket = true;
    so.websocketTls = secure;
    testsupport::NatsServer server(so);
    auto opts = baseOptions("agent", "s3cret");
    if (secure) {
      nats::Hooks hooks;
      hooks.caFile = server.certificates()->caFile;
      // Only the secure round needs the CA file; the plain one runs without hooks.
      opts.push_back(nats::withHooks(hooks));
    }
    auto conn = Connection::connect(server.wsUrl(), opts);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_EQ((*conn)->status(), Connection::Status::Connected) << (*conn)->lastError().message();
    Inbox inbox;
    ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
    ASSERT_FALSE((*conn)->flush(5s));
    // The other client uses the ordinary listener, so the messages cross from there to the
    // WebSocket side.
    Publisher pub(withCredentials(server.url(), "agent", "s3cret"));
    const std::string big(200000, 'x');  // spans many frames and reads
    pub.publish("ws", "agent-disks", big);
    // A small message right behind the large one shows that the reader finds the exact end of the
    // large one.
    pub.publish("ws", "agent-hello", "small");
    ASSERT_TRUE(pub.flush());
    ASSERT_TRUE(inbox.waitFor(2, 5s));
    EXPECT_EQ(inbox.messages()[0].payload, big);
    EXPECT_EQ(inbox.messages()[1].payload, "small");
  }
}

TEST(NatsConnection, MovesToTheOtherClusterNodeLearntFromInfo) {
  auto nodes = testsupport::startNatsCluster(2);
  const auto opts = baseOptions("", "");
  auto conn = Connection::connect(nodes[0]->url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  ASSERT_FALSE((*conn)->flush(5s));
  const std::string other = "127.0.0.1:" + std::to_string(nodes[1]->port());
  // The client was given only the first node, and must have learnt of the second before the first
  // is stopped, or it would have nowhere to go.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const auto pool = (*conn)->serverPool();
        return std::find(pool.begin(), pool.end(), other) != pool.end();
      },
      5s));

  nodes[0]->stop();
  // A flush fails until the link is up again, on the only node left.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !(*conn)->flush(500ms); }, 10s));
  // Publishing on the second node is enough: the flush that succeeded there came after the client
  // had renewed its subscription.
  Publisher pub(nodes[1]->url());
  pub.publish("moved", "agent-hello", "p");
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
}

// Nodes announce themselves by address; their certificates name only the host.
TEST(NatsConnection, TlsFailoverToAnAnnouncedNodeChecksTheConfiguredHostName) {
  struct Case {
    std::string otherName;  // in the certificate of the node reached by failover
    std::string refusal;    // empty: reached
  };
  // Both rounds reach the second node by its address, but its certificate is checked against
  // "localhost", the name given to connect(). The first certificate carries that name and is
  // accepted; the second does not and is refused.
  const std::vector<Case> cases{{"DNS:localhost", ""}, {"DNS:elsewhere.example", "hostname mismatch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otherName);
    testsupport::TempDir dir;
    // One authority signs both nodes, so the chain is good in either round and only the name
    // decides.
    const auto ca = testsupport::makeTestCa(dir, "cluster");
    auto nodes = testsupport::startNatsTlsCluster({testsupport::issueServerCertificate(ca, dir, "a", {"DNS:localhost"}),
                                                  testsupport::issueServerCertificate(ca, dir, "b", {c.otherName})});
    Reports reports;
    nats::Hooks hooks = reports.hooks();
    hooks.caFile = ca.caFile;
    auto opts = baseOptions("", "");
    opts.push_back(nats::withHooks(hooks));
    auto conn = Connection::connect("tls://localhost:" + std::to_string(nodes[0]->port()), opts);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_EQ((*conn)->status(), Connection::Status::Connected) << (*conn)->lastError().message();
    Inbox inbox;
    ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
    ASSERT_FALSE((*conn)->flush(5s));
    // The node in use is announced by address too, and is in the pool once.
    const std::vector<std::string> pool{"localhost:" + std::to_string(nodes[0]->port()),
                                        "127.0.0.1:" + std::to_string(nodes[1]->port())};
    // Waits for at least two entries, then compares the whole list, so that a duplicate of the
    // first node under its address would show up as a third.
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*conn)->serverPool().size() >= 2; }, 5s));
    EXPECT_EQ((*conn)->serverPool(), pool);

    nodes[0]->stop();
    if (c.refusal.empty()) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return !(*conn)->flush(500ms); }, 10s))
          << (*conn)->lastError().message();
      ASSERT_FALSE((*conn)->publish("moved", "agent-hello", "over tls"));
      ASSERT_TRUE(inbox.waitFor(1, 5s));
      // The node in use first, and again no second entry for it.
      EXPECT_EQ((*conn)->serverPool(), (std::vector<std::string>{pool[1], pool[0]}));
    } else {
      // The client keeps trying, so the reason for the refusal is looked for in the last error
      // until it turns up.
      ASSERT_TRUE(testsupport::waitUntil(
          [&] { return (*conn)->lastError().message().find(c.refusal) != std::string::npos; }, 10s))
          << (*conn)->lastError().message();
      EXPECT_NE((*conn)->lastError().message().find("certificate verify failed"), std::string::npos);
      // The first node is stopped and the second was refused, so no link may be up.
      EXPECT_NE((*conn)->status(), Connection::Status::Connected);
    }
  }
}

// A server that hangs without closing its socket can be noticed only by its missing replies to
// pings. That check must go on working while a large write is stuck.
TEST(NatsConnection, PausedServerIsFoundStaleWhileAWriteIsBlocked) {
  auto nodes = testsupport::startNatsCluster(2);
  auto opts = baseOptions("", "");
  constexpr auto kInterval = 200ms;
  constexpr int kMaxOut = 2;
  opts.push_back(nats::withPingInterval(kInterval));
  opts.push_back(nats::withMaxPingsOut(kMaxOut));
  auto conn = Connection::connect(nodes[0]->url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE((*conn)->flush(5s));
  const std::string other = "127.0.0.1:" + std::to_string(nodes[1]->port());
  // Both nodes must be known before the pause, since the move to the second is how the test sees
  // that the first was given up.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const auto pool = (*conn)->serverPool();
        return std::find(pool.begin(), pool.end(), other) != pool.end();
      },
      5s));

  // The process stands still but its sockets stay open, so the client gets no sign of a closed
  // connection.
  nodes[0]->pause();
  const auto paused = std::chrono::steady_clock::now();
  // Far more than the socket buffers of both ends hold: the writer blocks.
  const std::string payload(512 * 1024, 'p');
  // A slow build may find the link stale before the last of them: then the
  // rest is refused, as nothing is held while down.
  for (int i = 0; i < 64 && !(*conn)->publish("bulk", "", payload); ++i) {
  }
  // The pool's front is the server tried last; the other node is reached
  // within a millisecond or two, too fast for the status to be seen changing.
  ASSERT_TRUE(testsupport::waitUntil([&] { return (*conn)->serverPool().front() == other; }, 10s))
      << "still on the stopped server";
  // The ping rule gives (2 + 1) * 200 ms = 600 ms, so with the slack below the move has to happen
  // within 2.6 s.
  const auto toStale = std::chrono::steady_clock::now() - paused;
  std::cout << "time to stale: " << std::chrono::duration_cast<std::chrono::milliseconds>(toStale).count()
            << " ms (ping rule: " << (kMaxOut + 1) * kInterval.count() << " ms)\n";
  // The rule allows (max pings out + 1) intervals; the rest is slack for a busy machine.
  EXPECT_LT(toStale, (kMaxOut + 1) * kInterval + 2s);
  // Moves on to the node that still answers.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !(*conn)->flush(500ms); }, 10s));
}

// A message with headers arrives as one block with two lengths, that of the headers and the total.
// Here the headers take 10 + 6 + 2 = 18 bytes and the total is 22, which leaves the 4 bytes of
// "body" as payload.
TEST(NatsConnection, HeaderBlockIsSplitOffThePayload) {
  testsupport::NatsServer server;
  const std::vector<nats::Option> opts{nats::withName("h")};
  auto conn = Connection::connect(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  Inbox inbox;
  ASSERT_FALSE((*conn)->subscribe("*", inbox.callback()));
  ASSERT_FALSE((*conn)->flush(5s));
  Publisher pub(server.url());
  pub.publishWithHeader("hdr", "body", "K", "v");
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  const auto m = inbox.messages()[0];
  EXPECT_EQ(m.payload, "body");
  // The header block is handed on raw, with its version line and the empty line that ends it.
  EXPECT_EQ(m.headers, "NATS/1.0\r\nK: v\r\n\r\n");
  EXPECT_FALSE((*conn)->lastError());
}

}  // namespace
