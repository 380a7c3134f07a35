// The link's life: handshake outcomes, server errors, pings, reconnect passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "link_fixture.h"

namespace {

using namespace std::chrono_literals;
using natsfake::eventually;
using natsfake::NatsLinkTest;
using natsfake::occurrences;
using natsfake::Script;
using Status = nats::Connection::Status;

// A server that answers the handshake's PING with this line, and with hangUp ends the stream right
// after it.
Script reply(const std::string& line, bool hangUp = false) {
  Script s;
  s.connectReply = line;
  s.hangUpAfterHandshake = hangUp;
  return s;
}

class NatsAuthErrorTest : public NatsLinkTest, public testing::WithParamInterface<std::vector<Script>> {};

// Each row: what the single server answers on successive attempts; the link
// must close exactly at the last attempt.
TEST_P(NatsAuthErrorTest, ClosesOnTheSameServersRepeatedAuthorizationError) {
  const std::vector<Script> attempts = GetParam();
  dialer_.script = [&](const std::string&, int n) {
    // Past the end of the row the server behaves well, so a link that fails to close in time
    // connects instead and the wait for Closed fails.
    return n < static_cast<int>(attempts.size()) ? attempts[n] : Script{};
  };
  // Succeeds even though the first attempt is refused, since the fixture's options ask for retries
  // after a failed first connect.
  connect();
  ASSERT_TRUE(waitForStatus(Status::Closed));
  EXPECT_EQ(dialer_.dials().size(), attempts.size());
  EXPECT_EQ(conn_->lastError().message(),
            "nats: " + nats::normalizeServerError(attempts.back().connectReply));
  // The handler may run a little after the status changes, so the count is waited for.
  EXPECT_TRUE(eventually([&] { return closedCalls_ == 1; }));
}

const Script kViolation = reply("-ERR 'Authorization Violation'");
const Script kExpired = reply("-ERR 'User Authentication Expired'");
// A good handshake followed by a lost link, which counts as a success between two errors.
const Script kUpThenDropped = reply("PONG", true);

// The rows show what counts as repeated. A different authorization error starts anew, so the
// second row needs kExpired twice. A completed handshake clears the memory, so the third row needs
// two more violations. An unrelated error does not clear it: the last row closes on its second
// violation.
INSTANTIATE_TEST_SUITE_P(NatsSequences, NatsAuthErrorTest,
                         testing::Values(std::vector<Script>{kViolation, kViolation},
                                         std::vector<Script>{kViolation, kExpired, kExpired},
                                         std::vector<Script>{kViolation, kUpThenDropped, kViolation, kViolation},
                                         std::vector<Script>{kViolation, reply("-ERR 'Other'"), kViolation}));

TEST_F(NatsLinkTest, AuthorizationErrorsAreReportedOnlyAfterTheFirstConnection) {
  // Each greeting gives a new client id; a report names the latest one.
  dialer_.script = [](const std::string&, int n) {
    // Dials 0, 1 and 2 get client ids 7, 8 and 9. The first connects and drops, and the next two
    // fail, which gives the reports for 8 and 9.
    Script s = n == 0 ? kUpThenDropped : kViolation;
    s.greeting = R"(INFO {"server_id":"S","client_id":)" + std::to_string(7 + n) + "}";
    return s;
  };
  connect();
  ASSERT_TRUE(waitForStatus(Status::Closed));
  ASSERT_TRUE(dialer_.waitForReports(2));
  EXPECT_EQ(dialer_.reports(), (std::vector<std::string>{"nats: Authorization Violation on connection [8]\n",
                                                          "nats: Authorization Violation on connection [9]\n"}));
}

TEST_F(NatsLinkTest, EachServerGetsItsOwnSecondChance) {
  dialer_.script = [](const std::string&, int) { return kViolation; };
  connect("nats://a:1,nats://b:2");
  ASSERT_TRUE(waitForStatus(Status::Closed));
  const auto dials = dialer_.dials();
  // One server fails, then the other, then the first again, which closes the link before the
  // second server's retry. The dials are compared with each other, so the test does not depend on
  // which server came first.
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_NE(dials[0], dials[1]);
  EXPECT_EQ(dials[0], dials[2]);
  // The closed handler runs after any report queued before it.
  ASSERT_TRUE(eventually([&] { return closedCalls_ == 1; }));
  EXPECT_TRUE(dialer_.reports().empty());
}

TEST_F(NatsLinkTest, UnknownServerErrorClosesForGoodAndEndsAWaitingFlush) {
  dialer_.script = [](const std::string&, int) {
    Script s;
    // Leaves the flush waiting when the error arrives; with an answer it could end successfully
    // before that.
    s.answerPings = false;
    return s;
  };
  connect();
  util::Error flushed;
  std::thread flusher([&] { flushed = conn_->flush(5s); });
  auto pipe = dialer_.pipe(0);
  // The first PING is the handshake's and the second the flush's, so the flush is known to be
  // waiting before the error is sent.
  ASSERT_TRUE(pipe->waitForWritten("PING\r\n", 2));
  pipe->send("-ERR 'Unknown Protocol Operation'\r\n");
  flusher.join();
  EXPECT_EQ(flushed.message(), "nats: connection closed");
  EXPECT_EQ(conn_->status(), Status::Closed);
  EXPECT_EQ(conn_->lastError().message(), "nats: Unknown Protocol Operation");
  EXPECT_TRUE(pipe->clientClosed());
  EXPECT_TRUE(eventually([&] { return closedCalls_ == 1; }));
  EXPECT_EQ(conn_->flush(1s).message(), "nats: connection closed");
  EXPECT_EQ(conn_->publish("s", "", "p").message(), "nats: connection closed");
  EXPECT_EQ(conn_->subscribe("s", [](nats::Message&&) {}).message(), "nats: connection closed");
  // Closing again after the link has closed itself must not call the handler a second time, as the
  // count at the end checks.
  conn_->close();
  EXPECT_EQ(dialer_.dials().size(), 1u);
  EXPECT_EQ(closedCalls_, 1);
}

// What the server sends, or does, to make the client drop the link and reconnect.
class NatsLinkLossTest : public NatsLinkTest, public testing::WithParamInterface<std::string> {};

TEST_P(NatsLinkLossTest, DropsTheLinkEndsTheFlushAndRenewsTheSubscription) {
  dialer_.script = [](const std::string&, int n) {
    Script s;
    // The first link keeps its flush waiting until it is lost; the second answers, so the later
    // flush can succeed.
    s.answerPings = n > 0;
    return s;
  };
  connect();
  ASSERT_FALSE(conn_->subscribe("*", [](nats::Message&&) {}));
  auto first = dialer_.pipe(0);
  ASSERT_TRUE(first->waitForWritten("SUB * 1\r\n"));
  util::Error flushed;
  std::thread flusher([&] { flushed = conn_->flush(5s); });
  // Ensures that the flush is under way on the first link before the trigger, so its error comes
  // from the loss.
  ASSERT_TRUE(first->waitForWritten("PING\r\n", 2));
  // This value stands for an action; the other parameters are bytes to send as they are.
  if (GetParam() == "hang up") {
    first->hangUp();
  } else {
    first->send(GetParam());
  }
  flusher.join();
  // A flush does not carry over to the next link: it ends with the lost one, although the
  // connection itself goes on to reconnect.
  EXPECT_EQ(flushed.message(), "nats: connection closed");
  ASSERT_TRUE(dialer_.waitForDials(2));
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_TRUE(first->clientClosed());
  // After this round trip the renewal has been written, so the count below would also show a
  // second SUB.
  EXPECT_FALSE(conn_->flush(5s));
  EXPECT_EQ(occurrences(dialer_.pipe(1)->written(), "SUB * 1\r\n"), 1u);
  EXPECT_EQ(closedCalls_, 0);
}

// The MSG row announces 3 bytes but brings 4: after "abc" comes "d" where the line end is due.
// Like the unknown line, that loses the framing, so the link is dropped.
INSTANTIATE_TEST_SUITE_P(NatsTriggers, NatsLinkLossTest,
                         testing::Values("hang up", "-ERR 'Stale Connection'\r\n",
                                         "-ERR 'Maximum Connections Exceeded'\r\n", "GARBAGE\r\n",
                                         "MSG a 1 3\r\nabcd\r\n"));

TEST_F(NatsLinkTest, PermissionsViolationIsRecordedAndReportedAndTheLinkStays) {
  connect();
  auto pipe = dialer_.pipe(0);
  pipe->send("-ERR 'Permissions Violation for Subscription to \"*\"'\r\n");
  // The error line must have been processed before lastError() and the status are read.
  ASSERT_TRUE(natsfake::sync(*pipe));
  EXPECT_EQ(conn_->lastError().message(), "nats: Permissions Violation for Subscription to \"*\"");
  EXPECT_EQ(conn_->status(), Status::Connected);
  // Handling the line and reporting it need not happen together, so the report gets its own wait.
  ASSERT_TRUE(dialer_.waitForReports(1));
  EXPECT_EQ(dialer_.reports()[0], "nats: Permissions Violation for Subscription to \"*\" on connection [7]\n");
  EXPECT_FALSE(conn_->flush(2s));
  EXPECT_EQ(dialer_.dials().size(), 1u);
}

TEST_F(NatsLinkTest, UnansweredPingsMakeTheLinkStale) {
  options_.push_back(nats::withPingInterval(20ms));
  options_.push_back(nats::withMaxPingsOut(2));
  dialer_.script = [](const std::string&, int n) {
    Script s;
    s.answerPings = n > 0;
    return s;
  };
  // Holds the redial, so that the stale error can be read before a successful reconnect clears it.
  dialer_.gated = true;
  // Must come before connect(), which would otherwise wait for ever on its first dial.
  dialer_.release();
  connect();
  ASSERT_TRUE(eventually([&] { return dialer_.pipe(0)->clientClosed(); }));
  // The handshake's PING and two unanswered ones; the third falls due stale.
  EXPECT_EQ(occurrences(dialer_.pipe(0)->written(), "PING\r\n"), 3u);
  EXPECT_EQ(conn_->lastError().message(), "nats: stale connection");
  dialer_.release();
  // The status reads connected until the link thread sees the closed stream.
  ASSERT_TRUE(dialer_.waitForDials(2));
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_FALSE(conn_->lastError());
  // Answered pings keep the second link: many intervals later, still one more dial only.
  ASSERT_TRUE(dialer_.pipe(1)->waitForWritten("PING\r\n", 8));
  EXPECT_EQ(dialer_.dials().size(), 2u);
  EXPECT_EQ(conn_->status(), Status::Connected);
}

TEST_F(NatsLinkTest, AnswersTheServersPings) {
  connect();
  auto pipe = dialer_.pipe(0);
  pipe->send("PING\r\nPING\r\n");
  EXPECT_TRUE(pipe->waitForWritten("PONG\r\n", 2));
}

TEST_F(NatsLinkTest, AfterReconnectSendsSubscriptionsThenHeldLinesThenAPing) {
  options_.push_back(nats::withReconnectBufSize(64));
  connect();
  ASSERT_FALSE(conn_->subscribe("*", [](nats::Message&&) {}));
  ASSERT_FALSE(conn_->subscribe("other", [](nats::Message&&) {}));
  // Both SUB lines must be out on the first link, so that those on the second are renewals and not
  // held lines.
  ASSERT_TRUE(dialer_.pipe(0)->waitForWritten("SUB other 2\r\n"));
  // Keeps the client down while it publishes; set only now, as the first dial had to go through.
  dialer_.gated = true;
  dialer_.pipe(0)->hangUp();
  ASSERT_TRUE(waitForStatus(Status::Reconnecting));
  ASSERT_FALSE(conn_->publish("x", "r", "held"));
  // The first publish takes 17 bytes, "PUB x r 4\r\n" and "held\r\n", and fits into 64. This one
  // has 64 bytes of payload alone, so it cannot fit even into an empty buffer. Its refusal leaves
  // the held line intact, as the expected text shows.
  EXPECT_EQ(conn_->publish("x", "", std::string(64, 'p')).message(), "nats: outbound buffer limit exceeded");
  dialer_.release();
  ASSERT_TRUE(waitForStatus(Status::Connected));
  auto pipe = dialer_.pipe(1);
  // The second PING ends what is sent on reconnecting, so once it is there the text before it is
  // complete.
  ASSERT_TRUE(pipe->waitForWritten("PING\r\n", 2));
  const std::string written = pipe->written();
  const std::string afterHandshake = written.substr(written.find("PING\r\n") + 6);
  // With the subscriptions first, a reply to the held publish finds them already in place at the
  // server.
  EXPECT_EQ(afterHandshake, "SUB * 1\r\nSUB other 2\r\nPUB x r 4\r\nheld\r\nPING\r\n");
}

TEST_F(NatsLinkTest, PublishWhileDownIsRefusedWithoutAReconnectBuffer) {
  // A buffer of -1 holds no publishes at all, so a single byte of payload is refused while the
  // link is down.
  options_.push_back(nats::withReconnectBufSize(-1));
  dialer_.script = [](const std::string&, int) {
    Script s;
    s.refuseTcp = true;
    return s;
  };
  connect();
  EXPECT_EQ(conn_->status(), Status::Reconnecting);
  EXPECT_EQ(conn_->publish("x", "", "p").message(), "nats: outbound buffer limit exceeded");
  // Protocol lines are still held: the subscription waits for the first handshake.
  EXPECT_FALSE(conn_->subscribe("*", [](nats::Message&&) {}));
}

TEST_F(NatsLinkTest, OnePausePerPassBeforeItsLastAttempt) {
  options_.push_back([](nats::Options& o) { o.reconnectWait = 0ms; });
  dialer_.script = [](const std::string&, int) {
    Script s;
    s.refuseTcp = true;
    return s;
  };
  connect("a:1, b:2, c:3");
  ASSERT_TRUE(eventually([&] { return dialer_.events().size() >= 12; }));
  conn_->close();
  auto events = dialer_.events();
  events.resize(12);
  // Randomness fixed at 37: jitter 37 ms of 0..100. The first three dials are
  // the connect call's; the reconnect passes follow.
  std::vector<std::string> shape;
  for (const auto& e : events) shape.push_back(e[0] == 'D' ? "D" : e);
  EXPECT_EQ(shape, (std::vector<std::string>{"D", "D", "D", "D", "D", "P 37", "D", "D", "D", "P 37", "D", "D"}));
  // The pass order repeats.
  EXPECT_EQ(events[3], events[7]);
  EXPECT_EQ(events[4], events[8]);
  EXPECT_EQ(events[6], events[10]);
  EXPECT_FALSE(conn_->lastError());
}

TEST_F(NatsLinkTest, SingleServerPausesBeforeEveryAttemptLongerWithTls) {
  options_.push_back([](nats::Options& o) { o.reconnectWait = 3ms; });
  dialer_.script = [](const std::string&, int) {
    Script s;
    s.refuseTcp = true;
    return s;
  };
  connect("tls://a:1");
  // The first dial comes at once and each later one after a pause, so five events hold three dials
  // and two pauses.
  ASSERT_TRUE(eventually([&] { return dialer_.events().size() >= 5; }));
  conn_->close();
  auto events = dialer_.events();
  // Attempts go on until the close, so events beyond the fifth are cut off.
  events.resize(5);
  // 3 ms + 37 % 1001 ms of jitter.
  EXPECT_EQ(events, (std::vector<std::string>{"D a:1", "P 40", "D a:1", "P 40", "D a:1"}));
}

TEST_F(NatsLinkTest, ServersThatDropTheLinkAfterTheHandshakeRestBeforeEachRedial) {
  options_.push_back(nats::withReconnectWait(50ms));
  dialer_.script = [](const std::string&, int) { return kUpThenDropped; };
  connect("a:1,b:2");
  ASSERT_TRUE(dialer_.waitForDials(8));
  conn_->close();
  const auto dials = dialer_.dials();
  const auto times = dialer_.dialTimes();
  // 50 ms and 37 ms of jitter from one dial of a server to its next; the
  // other server's dials come in between.
  std::map<std::string, std::chrono::steady_clock::time_point> last;
  for (std::size_t i = 0; i < dials.size(); ++i) {
    if (auto it = last.find(dials[i]); it != last.end()) {
      EXPECT_GE(times[i] - it->second, 50ms) << "dial " << i << " of " << dials[i];
    }
    last[dials[i]] = times[i];
  }
  EXPECT_EQ(last.size(), 2u);
  // The pass goes on across the lost links: one pause for every two dials.
  auto events = dialer_.events();
  events.resize(7);
  EXPECT_EQ(events, (std::vector<std::string>{"D a:1", "D b:2", "P 87", "D a:1", "D b:2", "P 87", "D a:1"}));
}

// However long the link lasted, a single server is redialled one pause after
// the drop: not sooner because the link outlived the wait, nor counted from
// the attempt that made the link.
TEST_F(NatsLinkTest, ALostLinkIsRedialledOnePauseAfterTheDrop) {
  for (const auto age : {60ms, 150ms}) {
    SCOPED_TRACE(age.count());
    natsfake::Dialer dialer;
    nats::Hooks hooks = dialer.hooks();
    const std::vector<nats::Option> opts{nats::withReconnectWait(100ms), nats::withMaxReconnects(-1),
                                         nats::withHooks(hooks)};
    auto conn = nats::Connection::connect("a:1", opts);
    ASSERT_TRUE(conn) << conn.error().message();
    // The link's age is what is tested here, not a hand-over between threads.
    std::this_thread::sleep_for(age);
    const auto dropped = std::chrono::steady_clock::now();
    dialer.pipe(0)->hangUp();
    ASSERT_TRUE(dialer.waitForDials(2));
    const auto redialled = dialer.dialTimes()[1] - dropped;
    (*conn)->close();
    // 100 ms and 37 ms of jitter.
    EXPECT_GE(redialled, 137ms);
    EXPECT_LT(redialled, 137ms + 1s);
    auto events = dialer.events();
    events.resize(3);
    EXPECT_EQ(events, (std::vector<std::string>{"D a:1", "P 137", "D a:1"}));
  }
}

// Whoever can alter an INFO line can fill the pool with announced servers
// that never answer a dial (each attempt then lasts the whole 2 s connect
// time-out); the configured server is still tried again within one pass's
// share for them and one pause.
TEST_F(NatsLinkTest, AnnouncedServersThatNeverAnswerCannotKeepTheConfiguredOneWaiting) {
  options_.push_back(nats::withReconnectWait(2s));
  dialer_.script = [](const std::string& hostPort, int) {
    Script s;
    s.hangTcp = hostPort != "a:1";
    return s;
  };
  connect("nats://a:1");
  auto pipe = dialer_.pipe(0);
  std::string urls;
  for (int i = 0; i < 256; ++i) urls += (i ? ",\"h" : "\"h") + std::to_string(i) + ":4222\"";
  pipe->send("INFO {\"connect_urls\":[" + urls + "]}\r\n");
  ASSERT_TRUE(natsfake::sync(*pipe));
  EXPECT_EQ(conn_->serverPool().size(), 1u + nats::kMaxAnnouncedServers);
  const auto dropped = std::chrono::steady_clock::now();
  pipe->hangUp();
  ASSERT_TRUE(eventually(
      [&] {
        const auto dials = dialer_.dials();
        return std::count(dials.begin(), dials.end(), "a:1") == 2 && conn_->status() == Status::Connected;
      },
      10s));
  const auto back = std::chrono::steady_clock::now() - dropped;
  std::cout << "back on the configured server "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms after the drop\n";
  // One announced attempt (2 s) fills the pass's share; then the pause.
  const auto dials = dialer_.dials();
  EXPECT_EQ(dials.size(), 3u) << testing::PrintToString(dials);
  EXPECT_LT(back, 10s);
}

TEST_F(NatsLinkTest, TcpFailureClearsTheRecordedErrorAHandshakeFailureSetsIt) {
  // Each dial waits for a release, which lets the test look at the recorded error between
  // attempts.
  dialer_.gated = true;
  dialer_.script = [](const std::string&, int n) {
    Script s;
    // The four dials go through a server error, a refused connection, a bad greeting and, with the
    // script left as it is, a good handshake.
    if (n == 0) s.connectReply = "-ERR 'Boom'";
    if (n == 1) s.refuseTcp = true;
    if (n == 2) s.greeting = "HELLO";
    return s;
  };
  dialer_.release();
  connect();
  EXPECT_EQ(conn_->lastError().message(), "nats: Boom");
  dialer_.release();
  // The refused second dial clears "Boom". That stays visible because the third dial is still
  // held.
  ASSERT_TRUE(eventually([&] { return !conn_->lastError(); }));
  dialer_.release();
  ASSERT_TRUE(eventually([&] { return conn_->lastError().message() == "nats: protocol exception, INFO not received"; }));
  EXPECT_EQ(conn_->status(), Status::Reconnecting);
  dialer_.release();
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_FALSE(conn_->lastError());
}

TEST_F(NatsLinkTest, ServersAnnouncedInInfoJoinThePoolOnce) {
  connect("nats://a:1");
  auto pipe = dialer_.pipe(0);
  // The line end is a separate ordinary literal, as a raw string would send the backslashes as
  // text.
  pipe->send(R"(INFO {"connect_urls":["a:1","b:2","b:2","[::1]:3"],"ws_connect_urls":["w:9"]})" "\r\n");
  ASSERT_TRUE(natsfake::sync(*pipe));
  // a:1 is known already and b:2 is taken once although listed twice. The WebSocket list is passed
  // over for a nats URL.
  EXPECT_EQ(conn_->serverPool(), (std::vector<std::string>{"a:1", "b:2", "[::1]:3"}));
  pipe->hangUp();
  ASSERT_TRUE(dialer_.waitForDials(2));
  // The server just lost is not tried first: the next one in the pool has its turn.
  EXPECT_EQ(dialer_.dials()[1], "b:2");
}

// The text is pasted between the brackets as it is, so callers supply the quotes and commas.
std::string greetingAnnouncing(const std::string& urls) {
  return R"(INFO {"server_id":"S","client_id":7,"tls_required":true,"connect_urls":[)" + urls + "]}";
}

TEST_F(NatsLinkTest, EachNodeIsInThePoolOnceWhateverNameLedToIt) {
  dialer_.script = [](const std::string& hostPort, int) {
    Script s;
    // The names a:1 and b:2 lead to numbered addresses, the only link between a name and an
    // announced address. Other entries report themselves.
    s.peerAddress = hostPort == "a:1" ? "10.0.0.1:1" : hostPort == "b:2" ? "10.0.0.2:2" : hostPort;
    s.greeting = greetingAnnouncing(R"("10.0.0.1:1","10.0.0.2:2","10.0.0.3:3")");
    return s;
  };
  connect("nats://a:1,nats://b:2");
  // The pools below hold only if a:1 was dialled first, so the test stops here otherwise.
  ASSERT_EQ(dialer_.dials()[0], "a:1");
  // The node in use announces itself by the address its name led to.
  EXPECT_EQ(conn_->serverPool(), (std::vector<std::string>{"a:1", "b:2", "10.0.0.2:2", "10.0.0.3:3"}));
  // Once b:2 has led to 10.0.0.2:2, that entry goes; a:1 stays known by its address.
  dialer_.pipe(0)->hangUp();
  const std::vector<std::string> after{"b:2", "10.0.0.3:3", "a:1"};
  // The pool changes in steps during the reconnect, so the final order is waited for: a:1 moves to
  // the back, and the duplicate of b:2 goes.
  EXPECT_TRUE(eventually([&] { return conn_->serverPool() == after; }))
      << testing::PrintToString(conn_->serverPool());
}

TEST_F(NatsLinkTest, AddressesAnnouncedThroughAHostNameAreCheckedUnderIt) {
  // A wait long enough that a pass's share for announced servers takes in
  // every one of them however slow the machine, for the order below.
  options_.push_back(nats::withReconnectWait(200ms));
  dialer_.script = [](const std::string& hostPort, int n) {
    Script s;
    s.refuseTcp = hostPort == "localhost:1" && n > 0;
    s.greeting = greetingAnnouncing("");
    if (hostPort == "localhost:1") s.greeting = greetingAnnouncing(R"("127.0.0.1:2","named.example:3")");
    if (hostPort == "127.0.0.1:2") s.greeting = greetingAnnouncing(R"("127.0.0.1:4")");
    s.hangUpAfterHandshake = hostPort != "127.0.0.1:4";
    return s;
  };
  connect("tls://localhost:1");
  ASSERT_TRUE(dialer_.waitForDials(5));
  ASSERT_TRUE(eventually([&] { return dialer_.layers().size() >= 4; }));
  EXPECT_EQ(dialer_.dials(),
            (std::vector<std::string>{"localhost:1", "127.0.0.1:2", "named.example:3", "localhost:1", "127.0.0.1:4"}));
  // A name is its own; an address learnt through an address keeps the name
  // that one was learnt through.
  EXPECT_EQ(dialer_.layers(), (std::vector<std::string>{"TLS localhost 1", "TLS localhost 1", "TLS named.example 1",
                                                         "TLS localhost 1"}));
}

TEST_F(NatsLinkTest, AnnouncedServersAreBounded) {
  connect("nats://a:1");
  auto pipe = dialer_.pipe(0);
  // Two INFO lines near the line limit, each naming thousands of new servers.
  for (int line = 0; line < 2; ++line) {
    std::string urls;
    // Gives "h0:0" to "h0:39999" and then "h1:0" to "h1:39999", so no name repeats and only the
    // bound can keep the pool small.
    for (int i = 0; i < 40000; ++i) urls += (i ? ",\"h" : "\"h") + std::to_string(line) + ":" + std::to_string(i) + "\"";
    pipe->send("INFO {\"connect_urls\":[" + urls + "]}\r\n");
  }
  // The PONG also shows that lines of this size did not cost the link.
  ASSERT_TRUE(natsfake::sync(*pipe));
  const auto pool = conn_->serverPool();
  // The one extra is the configured server, which does not count towards the bound. Entries are
  // taken in order from the first line, so h0:0 comes right after it.
  EXPECT_EQ(pool.size(), 1u + nats::kMaxAnnouncedServers);
  EXPECT_EQ(pool[0], "a:1");
  EXPECT_EQ(pool[1], "h0:0");
  EXPECT_EQ(conn_->status(), Status::Connected);
}

TEST_F(NatsLinkTest, WebSocketListsLearnWebSocketUrls) {
  connect("ws://w:1");
  auto pipe = dialer_.pipe(0);
  pipe->send(R"(INFO {"connect_urls":["c:4222"],"ws_connect_urls":["w:1","w2:8080"]})" "\r\n");
  ASSERT_TRUE(natsfake::sync(*pipe));
  // A ws URL uses the WebSocket list alone: c:4222 is left out, and w:1 is already known.
  EXPECT_EQ(conn_->serverPool(), (std::vector<std::string>{"w:1", "w2:8080"}));
}

TEST_F(NatsLinkTest, NoRetryReportsTheLastHandshakeFailureOrNoServers) {
  // Replaces the fixture's options, including the retry after a failed first connect, so that
  // connect() returns the failure itself.
  options_ = {nats::withHooks(dialer_.hooks())};
  dialer_.script = [](const std::string& hostPort, int) {
    Script s;
    if (hostPort == "a:1") s.connectReply = "-ERR 'Nope'";
    if (hostPort == "b:2") s.refuseTcp = true;
    return s;
  };
  auto failed = nats::Connection::connect("a:1", options_);
  ASSERT_FALSE(failed);
  // A server that was reached and refused the handshake gives its own error; a refused dial, as
  // for b:2 below, gives the general one.
  EXPECT_EQ(failed.error().message(), "nats: Nope");
  auto none = nats::Connection::connect("b:2", options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nats: no servers available for connection");
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using natsfake::NatsLinkTest;
using natsfake::Script;
using Status = nats::Connection::Status;

Script refused() {
  Script s;
  s.refuseTcp = true;
  return s;
}

TEST_F(NatsLinkTest, ServerOrderIsShuffledOnce) {
  // The shuffle swaps the last entry with the one the random value picks.
  for (const auto& [random, first] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "b:2"}, {1, "a:1"}}) {
    SCOPED_TRACE(first);
    // A fresh dialer for each pass, so its list holds this pass's dials alone. It is declared
    // before the connection and so outlives it, which the hooks need.
    natsfake::Dialer dialer;
    nats::Hooks hooks = dialer.hooks();
    // Takes the place of the fixed 37. With 0 the last entry, b:2, swaps with a:1 and is dialled
    // first; with 1 it swaps with itself and the order stays.
    hooks.random = [r = random] { return r; };
    const std::vector<nats::Option> opts{nats::withHooks(hooks)};
    auto conn = nats::Connection::connect("a:1,b:2", opts);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(dialer.dials(), std::vector<std::string>{first});
  }
}

TEST_F(NatsLinkTest, LimitedReconnectsCloseWhenEveryServerIsUsedUp) {
  // Comes later in the list than the fixture's -1 and so replaces it.
  options_.push_back(nats::withMaxReconnects(2));
  dialer_.script = [](const std::string&, int) { return refused(); };
  connect();
  ASSERT_TRUE(waitForStatus(Status::Closed));
  // The first attempt and two reconnects.
  EXPECT_EQ(dialer_.dials().size(), 3u);
  // Running out of attempts records an error of its own, although refused dials by themselves
  // record none.
  EXPECT_EQ(conn_->lastError().message(), "nats: no servers available for connection");
  EXPECT_TRUE(natsfake::eventually([&] { return closedCalls_ == 1; }));
}

TEST_F(NatsLinkTest, WithoutReconnectALostLinkCloses) {
  options_.push_back(nats::withAllowReconnect(false));
  connect();
  dialer_.pipe(0)->hangUp();
  ASSERT_TRUE(waitForStatus(Status::Closed));
  // The server would accept another dial, so a count of one shows that none was tried.
  EXPECT_EQ(dialer_.dials().size(), 1u);
}

}  // namespace
