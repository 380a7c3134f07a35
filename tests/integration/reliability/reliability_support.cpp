/*
 * Gives the reliability tests a service process of their own and the measurements they judge it
 * by. Startup is proved end to end: a check-in goes out through the harness's publisher and counts
 * once its row changes in the database. The read check joins two views of one connection, the NATS
 * server's monitoring page, which also supplies the service's local port, and the kernel's socket
 * table, which is searched by that port. The remaining helpers build inputs or read figures and
 * keep no state between calls.
 */
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "payload.h"
#include "support/net.h"

namespace reliability {

ServiceProcess::ServiceProcess(e2e::ServiceHarness& harness, const std::string& configJson,
                               const std::string& logLevel) {
  testsupport::SpawnOptions spawn;
  spawn.argv = {e2e::serviceBinary(), "-config", dir_.write("nats-api.conf", configJson), "-log", logLevel};
  spawn.stdoutPath = dir_.file("service.log");
  spawn.stderrPath = dir_.file("service.log");
  process_ = testsupport::Process::spawn(spawn);

  auto& pg = harness.pg();
  pg.sql("INSERT INTO agents_agent (agent_id) VALUES ('readiness-probe') ON CONFLICT DO NOTHING");
  // Clearing last_seen makes the wait below depend on a new check-in, since a row left from an
  // earlier start could already carry a time.
  pg.sql("UPDATE agents_agent SET last_seen = NULL WHERE agent_id = 'readiness-probe'");
  const std::string probe = checkIn("readiness-probe", "probe");
  const bool ready = testsupport::waitUntil(
      [&] {
        // An exited process ends the wait at once instead of using up the 20 seconds; the
        // running() test afterwards turns that into the exception.
        if (!process_.running()) return true;
        // Published anew on each poll, because core NATS drops a message that arrives before the
        // service has subscribed.
        harness.publisher().publish("probe", "agent-hello", probe);
        harness.publisher().flush();
        return pg.sql("SELECT count(*) FROM agents_agent WHERE agent_id = 'readiness-probe' AND "
                      "last_seen IS NOT NULL") == "1";
      },
      std::chrono::seconds(20));
  if (!ready || !process_.running()) throw std::runtime_error("service did not come up: " + log());
}

std::string configWithDatabase(e2e::ServiceHarness& harness, const std::string& host, int port) {
  auto& pg = harness.pg();
  return "{\"key\": \"" + std::string(e2e::kNatsKey) + "\", \"natsurl\": \"" + harness.nats().url() +
         "\", \"user\": \"" + pg.user() + "\", \"pass\": \"" + pg.password() + "\", \"host\": \"" + host +
         "\", \"port\": " + std::to_string(port) + ", \"dbname\": \"" + pg.database() +
         "\", \"sslmode\": \"disable\"}";
}

MemoryFigures memoryOf(pid_t pid) {
  MemoryFigures m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") m.rssKiB = kib;
    if (name == "VmHWM:") m.peakKiB = kib;
  }
  return m;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Matches do not overlap, as the search resumes after the whole needle: "aa" is found once in
  // "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string checkIn(const std::string& agent, const std::string& version) {
  return e2e::MapPayload().text("agent_id", agent).text("version", version).build();
}

void slowDownUpdates(e2e::ServiceHarness& harness, double seconds) {
  harness.pg().sql(
      "CREATE OR REPLACE FUNCTION hold_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(" +
      std::to_string(seconds) +
      "); RETURN NEW; END $$; "
      "CREATE OR REPLACE TRIGGER hold_update BEFORE UPDATE ON agents_agent FOR EACH ROW EXECUTE FUNCTION "
      "hold_update()");
}

ServerView serviceSeenByServer(testsupport::NatsServer& nats) {
  ServerView view;
  // Parsing without exceptions turns an empty or broken reply into found = false, so a polling
  // caller simply tries again.
  const auto json = nlohmann::json::parse(nats.monitor("/connz"), nullptr, false);
  if (json.is_discarded() || !json.contains("connections")) return view;
  for (const auto& c : json["connections"]) {
    if (c.value("name", "") != "Brindlemoor") continue;
    view.found = true;
    view.outMsgs = c.value("out_msgs", std::int64_t{0});
    view.pendingBytes = c.value("pending_bytes", std::int64_t{0});
    view.port = c.value("port", 0);
  }
  return view;
}

std::int64_t kernelQueued(int portA, int portB) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  // Stays -1 until a row matches, which keeps "no such connection" apart from "nothing queued".
  std::int64_t total = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto portOf = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    const int l = portOf(local), r = portOf(remote);
    // Both ends of a loopback connection have their own row with the ports swapped, so either
    // order matches and the queues of both are added.
    if (!((l == portA && r == portB) || (l == portB && r == portA))) continue;
    const auto colon = queues.find(':');
    // The field is two hexadecimal byte counts, send then receive: "00000010:00000020" adds 16 +
    // 32 = 48.
    total = std::max<std::int64_t>(total, 0) + std::stoll(queues.substr(0, colon), nullptr, 16) +
            std::stoll(queues.substr(colon + 1), nullptr, 16);
  }
  return total;
}

bool readByService(e2e::ServiceHarness& h, const ServerView& before, std::int64_t count) {
  ServerView seen;
  const bool read = testsupport::waitUntil(
      [&] {
        seen = serviceSeenByServer(h.nats());
        // The server is checked before the kernel, following the bytes' path, so data handed over
        // in between still shows up in the socket queues. A missing connection yields -1 and does
        // not pass as read.
        return seen.found && seen.outMsgs >= before.outMsgs + count && seen.pendingBytes == 0 &&
               kernelQueued(seen.port, h.nats().port()) == 0;
      },
      std::chrono::seconds(120));
  if (!read) {
    ADD_FAILURE() << "sent " << seen.outMsgs - before.outMsgs << " of " << count << ", server holds "
                  << seen.pendingBytes << " bytes, kernel " << kernelQueued(seen.port, h.nats().port());
  }
  return read;
}

}  // namespace reliability
