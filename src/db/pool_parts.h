#pragma once
// The pool's own pieces, shared by its source files (pool.cpp, pool_connections.cpp,
// pool_io.cpp). Internal to src/db.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connect_settings.h"
#include "db/hold_rule.h"
#include "db/pg_connection.h"
#include "db/pool.h"
#include "db/unique_fd.h"

namespace db::pool_detail {

using Clock = std::chrono::steady_clock;

// The empty statement (a ping): not timed.
inline bool isEmptyStatement(const std::string& sql) { return sql == ";" || sql.empty(); }

// Each statement's share of the submit limit.
inline std::size_t bytesOf(const std::string& sql, const std::vector<std::string>& params) {
  std::size_t n = sql.size();
  for (const auto& t : params) n += t.size();
  return n;
}

}  // namespace db::pool_detail

namespace db {

struct Pool::Settings {
  util::Result<Keywords> keywords;  // or the error every connection attempt fails with
  NoticeSink notices;
};

struct Pool::Job {
  struct Prepared {
    std::string sql;
    std::vector<std::string> params;  // text forms
    util::Error invalid;              // set: fails without being sent
  };
  std::vector<Prepared> statements;
  std::size_t next = 0;  // the statement to run
  int attempts = 0;      // made for statements[next]
  pool_detail::Clock::time_point sentAt;  // of statements[next], last sent
  pool_detail::Clock::time_point queuedAt;  // when statements[next] last began to wait for a connection
  pool_detail::Clock::time_point submittedAt;
  std::size_t bytes = 0;
  Completion done;
  StatementHold hold;  // of statements[next], while the database keeps it from running

  // Order and groups (pool_order.cpp).
  std::string orderKey;                   // empty: none
  const GroupBuilder* builder = nullptr;  // set: may share a statement with others
  bool alone = false;                     // its group's statement was refused: runs its own
  int deadlocks = 0;                      // group statements of it that met a deadlock
  // A group's: the jobs its one statement runs for (statements holds that
  // statement once built, just before it is sent; done is empty).
  std::vector<std::unique_ptr<Job>> members;

  // Two attempts on a free or new connection, then one on a newly opened one.
  bool onLastAttempt() const { return attempts >= 2; }
  bool isGroup() const { return !members.empty(); }
};

struct Pool::Conn {
  std::unique_ptr<PgConnection> pg;
  pool_detail::Clock::time_point freedAt;  // when it last joined the free list
  // Jobs whose statement (statements[next]) runs here, answered in this order;
  // the last `unsent` of them are assigned and not yet sent.
  std::deque<std::unique_ptr<Job>> jobs;
  std::size_t unsent = 0;
  pool_detail::Clock::time_point frontSince;  // when the front statement began to run
  UniqueFd pollFd;               // a dup of the socket, for the poller
  // In the I/O thread's poller from its first statement until it is closed, also
  // while free: taking it up again then costs no call.
  bool watched = false;
  bool watchingWrite = false;
  // Sent on by another thread (Pool::sendForIoLocked): the outcome its send
  // gave instead of going out, and whether the I/O thread must finish it.
  std::optional<StatementOutcome> sendOutcome;
  bool takeUp = false;
  // cancelSent(): how many of its jobs were sent and unanswered when the front
  // one's cancel went out; the next goes out once that number has changed.
  std::size_t cancelledAt = 0;
};

}  // namespace db
