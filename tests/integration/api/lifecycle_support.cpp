/*
 * Lets a test watch a service from outside: it receives the service's notifications, blocks its
 * database updates and counts those that took effect. NotifyListener reads datagrams against a
 * deadline, with waitFor built on next and hasLine. TableLock keeps a transaction open on its own
 * libpq connection until release or destruction. For the counts, recordAppliedUpdates has to run
 * first, since appliedUpdates and duplicatedVersions query the table it creates.
 */
#include "lifecycle_support.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "payload.h"
#include "support/net.h"

namespace e2e {

NotifyListener::NotifyListener() : path_(dir_.file("notify")) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy needs room for the terminating zero.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<NotifyListener::Datagram> NotifyListener::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted call goes round again, and the time left decides. With 0 ms left
    // poll still runs, so a zero timeout can pick up a datagram already queued.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) continue;
    return Datagram{std::chrono::steady_clock::now(), std::string(buf, static_cast<std::size_t>(n))};
  }
}

std::optional<NotifyListener::Datagram> NotifyListener::waitFor(const std::string& line,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the time is used up this passes 0, so datagrams already queued can still be searched
    // before giving up.
    auto d = next(std::max(left, std::chrono::milliseconds(0)));
    if (!d) return std::nullopt;
    seen_.push_back(*d);
    if (hasLine(d->text, line)) return d;
  }
}

bool hasLine(const std::string& text, const std::string& line) {
  std::size_t start = 0;
  // Whole lines are compared: READY=1 is not found in READY=10. Because of the <=, empty text, or
  // text ending in a newline, also has an empty last line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0) return true;
    start = end + 1;
  }
  return false;
}

TableLock::TableLock(const testsupport::PgServer& pg) {
  const std::string conninfo =
      "host=" + pg.socketDir() + " port=" + std::to_string(pg.port()) + " user=postgres dbname=" + pg.database();
  conn_ = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("lock session: ") + PQerrorMessage(conn_));
  run("BEGIN");
  // EXCLUSIVE conflicts with the table lock an UPDATE takes but still lets plain SELECTs through.
  run("LOCK TABLE agents_agent IN EXCLUSIVE MODE");
  held_ = true;
}

TableLock::~TableLock() {
  // Does not go through run(), which throws on failure, as a destructor must not.
  if (held_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
  PQfinish(conn_);
}

void TableLock::release() {
  if (!held_) return;
  run("COMMIT");
  held_ = false;
}

void TableLock::run(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQclear, which frees the message with the result.
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) throw std::runtime_error(std::string(sql) + ": " + error);
}

void recordAppliedUpdates(ServiceHarness& harness) {
  // SECURITY DEFINER runs the insert with the rights of the function's owner, so the service's
  // role needs none on applied_versions. The insert belongs to the transaction of the UPDATE, so
  // one rolled back leaves no row.
  harness.pg().sql(
      "CREATE TABLE applied_versions (version text); "
      "CREATE FUNCTION record_update() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
      "$$ BEGIN INSERT INTO applied_versions VALUES (NEW.version); RETURN NEW; END $$; "
      "CREATE TRIGGER record_update AFTER UPDATE ON agents_agent FOR EACH ROW "
      "WHEN (NEW.agent_id <> 'readiness-probe') EXECUTE FUNCTION record_update()");
}

long appliedUpdates(ServiceHarness& harness) {
  return std::stol(harness.pg().sql("SELECT count(*) FROM applied_versions"));
}

long duplicatedVersions(ServiceHarness& harness) {
  return std::stol(harness.pg().sql(
      "SELECT count(*) FROM (SELECT version FROM applied_versions GROUP BY version HAVING count(*) > 1) d"));
}

std::string checkInPayload(const std::string& agent, const std::string& version) {
  return MapPayload().text("agent_id", agent).text("version", version).build();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by the needle's length, so matches do not overlap (aa occurs twice in aaaa). The
  // needle must not be empty, or the search would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool waitForLogCount(ServiceHarness& harness, const std::string& needle, std::size_t count,
                     std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return occurrences(harness.serviceLog(), needle) >= count; }, timeout);
}

}  // namespace e2e
