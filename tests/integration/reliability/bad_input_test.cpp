// Bad input of every kind reaches the service: payloads that do not decode,
// texts the database refuses, and protocol data from a server that misbehaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "reliability_support.h"
#include "service_harness.h"
#include "support/net.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

// These travel in the reply field of a message on "agents" and select the handler. The random test
// below indexes the table with i % 6, so a change in its length must be carried over there.
const char* const kLabels[] = {"agent-hello", "agent-publicip", "agent-agentinfo", "agent-disks", "agent-winsvc", "agent-wmi"};

// One service and database are shared by all tests here, so log lines and stored rows carry over.
// The truncation test expects an empty log and has to stay ahead of the tests that cause errors.
class BadPayloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    e2e::ServiceOptions options;
    options.logLevel = "info";
    harness_ = new e2e::ServiceHarness(options);
    harness_->startService();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  e2e::ServiceHarness& h() { return *harness_; }

  void sendToEveryHandler(const std::string& payload) {
    for (const char* label : kLabels) h().publisher().publish("agents", label, payload);
  }
  // A check-in sent after the bad input is still stored: the service lives and
  // every payload was decoded afresh.
  void expectServiceStillStores(const std::string& version) {
    // Each caller needs a version text of its own; with a repeated one the query would be
    // satisfied by the row an earlier test left behind.
    h().publisher().publish("agents", "agent-hello", checkIn("agent-1", version));
    h().publisher().flush();
    EXPECT_EQ(h().waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'agent-1'", version, 20s), version)
        << h().serviceLog();
    EXPECT_TRUE(h().service().running());
  }

  static e2e::ServiceHarness* harness_;
};

e2e::ServiceHarness* BadPayloads::harness_ = nullptr;

// A valid record with text, a float, an array and a nested map, so that cutting it at each length
// breaks off inside different kinds of value.
std::string agentInfoPayload() {
  return e2e::MapPayload()
      .text("agent_id", "agent-1")
      .text("logged_in_username", "alice")
      .text("hostname", "host")
      .f64("total_ram", 15.5)
      .with("disks", [](e2e::Packer& p) {
        p.pack_array(1);
        // The counts announced must match what follows: a map of 2 takes four packs, key and value
        // in turn.
        p.pack_map(2);
        p.pack("device");
        p.pack("C:");
        p.pack("percent");
        p.pack(42);
      })
      .with("wmi", [](e2e::Packer& p) {
        p.pack_map(1);
        p.pack("k");
        p.pack_array(2);
        p.pack(1);
        p.pack("v");
      })
      .build();
}

TEST_F(BadPayloads, TruncatedAndDeeplyNestedAndHugeDeclaredLengthsAreDroppedSilently) {
  std::vector<std::string> payloads;
  const std::string whole = agentInfoPayload();
  // Runs from the empty payload to one byte short of the whole. The complete record is left out
  // because it would decode and be stored.
  for (std::size_t n = 0; n < whole.size(); ++n) payloads.push_back(whole.substr(0, n));
  // 100,000 nested arrays, as the record and as the free-form value.
  payloads.push_back(std::string(100000, '\x91'));
  // In MessagePack \x82 opens a map of two pairs, \xa8 announces 8 bytes of text, and \x91 is an
  // array with one element, so each byte nests one level deeper. The literals are split because a
  // hex escape would otherwise swallow a following letter such as the "a" of agent_id.
  payloads.push_back(std::string("\x82\xa8" "agent_id" "\xa1" "x" "\xa3" "wmi") + std::string(100000, '\x91'));
  // Lengths of 4 GiB that end at once: text, bytes, array, map, extension,
  // at the top and as field values.
  for (const std::string& huge : {std::string("\xdb\xff\xff\xff\xff", 5), std::string("\xc6\xff\xff\xff\xff", 5),
                                  std::string("\xdd\xff\xff\xff\xff", 5), std::string("\xdf\xff\xff\xff\xff", 5),
                                  std::string("\xc9\xff\xff\xff\xff\x01", 6)}) {
    // Each of the five lengths is tried alone, as the id itself and as the value of three fields,
    // which makes 25 payloads.
    payloads.push_back(huge);
    payloads.push_back(std::string("\x82\xa8" "agent_id") + huge);
    payloads.push_back(std::string("\x82\xa8" "agent_id" "\xa1" "x" "\xa5" "disks") + huge);
    payloads.push_back(std::string("\x82\xa8" "agent_id" "\xa1" "x" "\xa8" "services") + huge);
    payloads.push_back(std::string("\x82\xa8" "agent_id" "\xa1" "x" "\xa3" "wmi") + huge);
  }
  for (const auto& p : payloads) sendToEveryHandler(p);
  h().publisher().flush();
  expectServiceStillStores("after-truncated");
  // Nothing decoded, so nothing reached the database and nothing was logged.
  EXPECT_EQ(h().pg().sql("SELECT hostname FROM agents_agent WHERE agent_id = 'agent-1'"), "");
  // Holds at log level info, so a message about a dropped payload at that level or above would
  // fail here.
  EXPECT_EQ(h().serviceLog(), "");
}

TEST_F(BadPayloads, RandomBytesNeverStopTheService) {
  // The fixed seed produces the same payloads on each run, so a failure can be repeated.
  std::mt19937 random(20240501);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 199, so empty payloads occur as well.
    std::string p(random() % 200, '\0');
    for (auto& c : p) c = static_cast<char>(random());
    // Half of them start like a record map, so that decoding goes deeper.
    if (i % 2 == 0 && p.size() > 12) p.replace(0, 11, std::string("\x83\xa8" "agent_id" "\xa1" "z"));
    h().publisher().publish("agents", kLabels[i % 6], p);
  }
  h().publisher().flush();
  expectServiceStillStores("after-random");
}

TEST_F(BadPayloads, TextThatIsNotUtf8GetsTheDatabaseErrorAndTheNextStatementRuns) {
  // The log already holds what earlier tests caused, so errors are counted from here.
  const std::size_t errorsBefore = countOf(h().serviceLog(), "level=error");
  // The bytes \xff and \xfe occur nowhere in UTF-8. The next message ends in \xc3, which opens a
  // two-byte character that never completes. Each of the two has to yield an error line.
  h().publisher().publish("agents", "agent-hello", checkIn("agent-1", "bad-\xff\xfe"));
  h().publisher().publish("agents", "agent-agentinfo",
                          e2e::MapPayload().text("agent_id", "agent-1").text("hostname", "h\xc3").build());
  h().publisher().flush();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return countOf(h().serviceLog(), "level=error") >= errorsBefore + 2; }, 10s))
      << h().serviceLog();
  // The log escapes quotes inside a message, so the text searched for contains a backslash before
  // each quote.
  EXPECT_NE(h().serviceLog().find("invalid byte sequence for encoding \\\"UTF8\\\""), std::string::npos)
      << h().serviceLog();
  expectServiceStillStores("after-utf8");
}

// A fake NATS server with one script per connection (the last one repeats):
// it greets, answers the handshake's PING, waits for the subscription, then
// sends `after`, answers later PINGs, and records whether the client hung up.
struct ConnectionScript {
  std::string greeting = R"(INFO {"server_id":"fake","version":"2.9.10","proto":1,"headers":true,"max_payload":1048576})";
  // Sent as it stands, with no line end added, unlike the greeting.
  std::string after;  // raw bytes, sent once the SUB line has arrived
};

class FakeNatsServer {
 public:
  // Needs at least one script, because run() uses size() - 1 as the last index. The listener is
  // opened before the thread starts, so url() is valid as soon as the constructor returns.
  explicit FakeNatsServer(std::vector<ConnectionScript> scripts) : scripts_(std::move(scripts)) {
    listener_ = testsupport::listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNatsServer() {
    // The loops poll in steps of 20 ms and check the flag in between. The listener is closed after
    // the join, when the thread no longer uses it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int hangUps() const { return hangUps_; }
  int connections() const { return connections_; }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  static void send(int fd, const std::string& bytes) {
    std::size_t off = 0;
    // Loops because one call may take only part of a script of a megabyte or more. A client that
    // hangs up midway ends the sending quietly, which is expected here.
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Serves one connection until the client hangs up or the server stops.
  void serve(int fd, const ConnectionScript& script) {
    send(fd, script.greeting + "\r\n");
    std::string got;
    bool greeted = false, sentAfter = false;
    char buf[65536];
    while (!stop_) {
      if (!readable(fd, 20)) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // An end of stream and a reset both count as a hang-up. The socket is left open here and
      // closed by run(), so a link never ends from the server's side while a test is running.
      if (n <= 0) {
        ++hangUps_;
        return;
      }
      got.append(buf, static_cast<std::size_t>(n));
      // A read may end in the middle of a line or bring several. Complete lines are taken off the
      // front and the rest waits for more data.
      for (auto end = got.find("\r\n"); end != std::string::npos; end = got.find("\r\n")) {
        const std::string line = got.substr(0, end);
        got.erase(0, end + 2);
        if (line == "PING") send(fd, "PONG\r\n");
        if (line == "PING") greeted = true;
        // The script goes out once for each connection, and only after a PING and a SUB, so the
        // bad data meets an established link and not the handshake.
        if (greeted && !sentAfter && line.rfind("SUB ", 0) == 0) {
          sentAfter = true;
          send(fd, script.after);
        }
      }
    }
  }

  void run() {
    std::vector<std::thread> clients;
    std::vector<int> fds;
    while (!stop_) {
      if (!readable(listener_, 20)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Connection 0 gets script 0 and connection 1 script 1. With two scripts connection 5 gives
      // min(5, 1) = 1, the last one again.
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(connections_++), scripts_.size() - 1);
      fds.push_back(fd);
      clients.emplace_back([this, fd, i] { serve(fd, scripts_[i]); });
    }
    // The descriptors are closed after all client threads have ended, so no thread can use a
    // number the system has already given to something else.
    for (auto& t : clients) t.join();
    for (int fd : fds) ::close(fd);
  }

  std::vector<ConnectionScript> scripts_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> hangUps_{0};
  std::thread thread_;
};

// Builds a delivery for subscription id 1 with the label as reply subject: "agent-hello" and "ab"
// give "MSG agents 1 agent-hello 2", then "ab" on its own line.
std::string msg(const std::string& label, const std::string& payload) {
  return "MSG agents 1 " + label + " " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
}

TEST(ProtocolGarbage, BadServerDataDropsTheLinkAndTheNextConnectionDeliversAgain) {
  struct Case {
    const char* name;
    std::string after;
  };
  // Some rows rest on exact numbers: 2000000 exceeds the announced max_payload of 1048576, a
  // header of 50 bytes cannot fit in a message of 10, and "XY" stands where the CRLF after two
  // bytes belongs. The binary row passes its length of 7 because it begins with a zero byte.
  const Case cases[] = {
      {"unknown verb", "HELLO WORLD\r\n"},
      {"binary junk", std::string("\x00\xff\x01\xfe\r\n\x80", 7)},
      {"oversized line without end", "MSG agents 1 agent-hello " + std::string(1 << 20, '7')},
      {"huge declared length", "MSG agents 1 agent-hello 99999999999999\r\n"},
      {"length above max_payload", "MSG agents 1 agent-hello 2000000\r\n" + std::string(4096, 'x')},
      {"bad length token", "MSG agents 1 agent-hello 1x\r\nab\r\n"},
      {"header block longer than the message", "HMSG agents 1 agent-hello 50 10\r\nNATS/1.0\r\n\r\n"},
      {"body without its line end", "MSG agents 1 agent-hello 2\r\nabXY"},
  };
  e2e::ServiceOptions options;
  options.logLevel = "info";
  std::vector<std::string> agents;
  // The order must match that of the start() calls below, since the final loop pairs runs[i] with
  // agents[i].
  for (std::size_t i = 0; i < std::size(cases); ++i) agents.push_back("fake-" + std::to_string(i));
  agents.push_back("fake-info");
  options.agents = agents;
  e2e::ServiceHarness h(options);

  // One service per case, all at once: each waits out its reconnect pause.
  struct Run {
    std::unique_ptr<FakeNatsServer> server;
    testsupport::Process service;
    std::string log;
  };
  std::vector<Run> runs;
  auto start = [&](std::vector<ConnectionScript> scripts, const std::string& agent) {
    Run r;
    r.server = std::make_unique<FakeNatsServer>(std::move(scripts));
    std::string config = h.defaultConfigJson();
    const std::string natsUrl = h.nats().url();
    // Points the service at the fake server and leaves the rest of the configuration alone, so
    // that the result can be read through the harness's database. If the URL were not in the text,
    // replace() would throw.
    config.replace(config.find(natsUrl), natsUrl.size(), r.server->url());
    testsupport::SpawnOptions spawn;
    r.log = h.writeConfig(agent + ".log", "");
    spawn.argv = {e2e::serviceBinary(), "-config", h.writeConfig(agent + ".conf", config), "-log", "info"};
    spawn.stdoutPath = r.log;
    spawn.stderrPath = r.log;
    r.service = testsupport::Process::spawn(spawn);
    runs.push_back(std::move(r));
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ConnectionScript bad, good;
    bad.after = cases[i].after;
    // Served from the second connection on. The row can thus be stored only if the service dropped
    // the first link and dialled again.
    good.after = msg("agent-hello", checkIn(agents[i], "stored"));
    start({bad, good}, agents[i]);
  }
  // A greeting far above any INFO line a server sends fails the handshake only.
  ConnectionScript oversizedInfo, good;
  // 2 << 20 is 2 MiB of server id.
  oversizedInfo.greeting = "INFO {\"server_id\":\"" + std::string(2 << 20, 'i') + "\"}";
  good.after = msg("agent-hello", checkIn("fake-info", "stored"));
  start({oversizedInfo, good}, "fake-info");

  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The run after the last case is the oversized greeting, which has no entry in the table.
    SCOPED_TRACE(i < std::size(cases) ? cases[i].name : "oversized INFO");
    auto& r = runs[i];
    EXPECT_EQ(h.waitForSql("SELECT version FROM agents_agent WHERE agent_id = '" + agents[i] + "'", "stored", 20s),
              "stored")
        << testsupport::readFile(r.log);
    // The fake server does not close links itself, so a hang-up shows that the service gave up the
    // bad one.
    EXPECT_GE(r.server->hangUps(), 1);
    EXPECT_TRUE(r.service.running()) << testsupport::readFile(r.log);
  }
}

}  // namespace
}  // namespace reliability
