// The handshake against a scripted server over real TCP: the exact CONNECT
// line, the error of each way a server can fail it, and the pace of redials
// to servers that drop every link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "nats/connection.h"
#include "scripted_server.h"

namespace {

using namespace std::chrono_literals;
using natstest::ScriptedServer;

// Holds no line end, because ScriptedServer appends "\r\n" to its greeting.
const std::string kInfo = R"(INFO {"server_id":"X","client_id":3,"headers":true,"max_payload":1048576})";

TEST(NatsHandshakeWire, SendsTheConnectLineByteForByte) {
  struct Case {
    std::string userInfo;  // put into the URL
    std::string user;
    std::string password;
    std::string expected;
  };
  // The fields that follow the credentials in all cases. The test compares raw text, so their
  // order and spacing count as much as their values.
  const std::string tail =
      R"("tls_required":false,"name":"Svc","lang":"cpp","version":"1.0.0","protocol":1,"echo":true,)"
      R"("headers":true,"no_responders":true})";
  // Without user info in the URL, the user and password from the options are sent. An empty
  // password leaves the "pass" field out instead of sending it empty. "tok@" in the URL overrides
  // both options and goes out as auth_token.
  const std::vector<Case> cases{
      {"", "agent", "k3y", R"(CONNECT {"verbose":false,"pedantic":false,"user":"agent","pass":"k3y",)" + tail},
      {"", "agent", "", R"(CONNECT {"verbose":false,"pedantic":false,"user":"agent",)" + tail},
      {"tok@", "agent", "k3y", R"(CONNECT {"verbose":false,"pedantic":false,"auth_token":"tok",)" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedServer server(kInfo, "PONG");
    const std::vector<nats::Option> opts{nats::withName("Svc"), nats::withUserInfo(c.user, c.password)};
    auto conn = nats::Connection::connect("nats://" + c.userInfo + "127.0.0.1:" + std::to_string(server.port()), opts);
    ASSERT_TRUE(conn) << conn.error().message();
    // The server records the text after sending its PONG, so connect() can return first;
    // received() waits for the record. Equality also shows that nothing stands between CONNECT and
    // PING.
    EXPECT_EQ(server.received(), c.expected + "\r\nPING\r\n");
  }
}

TEST(NatsHandshakeWire, EachFailureHasItsText) {
  struct Case {
    std::string greeting;
    std::string reply;
    std::string error;
  };
  // The greeting rows fail before CONNECT matters, the others after the client's PING. The padded
  // -ERR row shows that blanks and quotes are stripped, and "PONGO" that the whole line is
  // compared, not a prefix.
  const std::vector<Case> cases{
      {"HELLO there", "PONG", "nats: protocol exception, INFO not received"},
      {"PING", "", "nats: protocol exception, INFO not received"},
      {kInfo, "-ERR 'Authorization Violation'", "nats: Authorization Violation"},
      {kInfo, "-ERR   'Maximum Account Connections Exceeded'  ", "nats: Maximum Account Connections Exceeded"},
      {kInfo, "+WHAT now", "nats: expected 'PONG', got '+WHAT now'"},
      {kInfo, "PONGO", "nats: expected 'PONG', got 'PONGO'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting + " / " + c.reply);
    ScriptedServer server(c.greeting, c.reply);
    const std::vector<nats::Option> opts{nats::withName("Svc")};
    auto conn = nats::Connection::connect(server.url(), opts);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
  }
}

TEST(NatsHandshakeWire, SilentServerFailsTwoSecondsAfterTheTcpConnection) {
  // Silent before the greeting, and silent after it.
  for (const std::string& greeting : {std::string(), kInfo}) {
    SCOPED_TRACE(greeting);
    // The empty reply leaves the client's PING unanswered, which is what the second round waits
    // on.
    ScriptedServer server(greeting, "");
    const std::vector<nats::Option> opts{nats::withName("Svc")};
    const auto start = std::chrono::steady_clock::now();
    auto conn = nats::Connection::connect(server.url(), opts);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(), testing::HasSubstr("timeout"));  // the read's own error
    // 100 ms of slack below the two seconds and 1.5 s above them for a loaded machine.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 3500ms);
  }
}

TEST(NatsHandshakeWire, ServersThatDropEveryLinkAreDialledOncePerWait) {
  // With true as third argument the server closes each link right after PONG, so the handshake
  // succeeds and the loss follows at once.
  ScriptedServer a(kInfo, "PONG", true);
  ScriptedServer b(kInfo, "PONG", true);
  constexpr auto kWait = 200ms;
  constexpr auto kWindow = 1000ms;
  const std::vector<nats::Option> opts{nats::withName("Svc"), nats::withReconnectWait(kWait),
                                       nats::withMaxReconnects(-1)};
  auto conn = nats::Connection::connect(a.url() + "," + b.url(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  // The span over which dials are counted, not a hand-over between threads.
  std::this_thread::sleep_for(kWindow);
  (*conn)->close();
  const int dialsA = a.connections();
  const int dialsB = b.connections();
  std::cout << "dials in " << kWindow.count() << " ms: " << dialsA << " and " << dialsB << " (reconnect wait "
            << kWait.count() << " ms)\n";
  // One dial per server per wait and jitter, and the first one free.
  const int most = static_cast<int>(kWindow / kWait) + 1;
  // 1000 ms / 200 ms + 1 gives at most 6 dials for each server.
  EXPECT_LE(dialsA, most);
  EXPECT_LE(dialsB, most);
  // The successful connect accounts for one dial, so two prove that a redial took place. Without
  // this bound a client that gave up would pass.
  EXPECT_GE(dialsA + dialsB, 2);
}

}  // namespace
