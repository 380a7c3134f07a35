#pragma once
// Helpers of the stop and service-manager tests: a datagram socket standing in
// for the service manager's notification socket, a database session that holds
// a table lock, and counting what the service applied.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service_harness.h"
#include "support/temp_dir.h"

struct pg_conn;

namespace e2e {

// A bound AF_UNIX datagram socket: NOTIFY_SOCKET=<path()> for the service.
// One thread at a time.
class NotifyListener {
 public:
  NotifyListener();
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& path() const { return path_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  struct Datagram {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  // The next datagram, or nullopt after `timeout`.
  std::optional<Datagram> next(std::chrono::milliseconds timeout);
  // Reads datagrams until one holds `line` as one of its lines; every datagram
  // read on the way is kept in seen(). Nullopt after `timeout`.
  std::optional<Datagram> waitFor(const std::string& line, std::chrono::milliseconds timeout);
  const std::vector<Datagram>& seen() const { return seen_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<Datagram> seen_;
};

// True when `text` has `line` as one of its lines.
bool hasLine(const std::string& text, const std::string& line);

// A superuser session over the socket holding LOCK TABLE agents_agent in an open
// transaction: every UPDATE of the service waits until release().
class TableLock {
 public:
  explicit TableLock(const testsupport::PgServer& pg);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  void release();

 private:
  void run(const char* sql);
  pg_conn* conn_ = nullptr;
  bool held_ = false;
};

// Counts every committed UPDATE of agents_agent except the readiness probe's,
// and records each stored version, so that a report applied twice shows.
void recordAppliedUpdates(ServiceHarness& harness);
long appliedUpdates(ServiceHarness& harness);
// Versions stored more than once.
long duplicatedVersions(ServiceHarness& harness);

// A check-in whose version names it.
std::string checkInPayload(const std::string& agent, const std::string& version);

// Waits until the service log holds `needle` `count` times.
bool waitForLogCount(ServiceHarness& harness, const std::string& needle, std::size_t count,
                     std::chrono::milliseconds timeout);
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace e2e
