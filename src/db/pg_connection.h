#pragma once
// One PostgreSQL connection in non-blocking mode, running one statement at a time.
// Internal to src/db. One thread at a time.
//
// open() blocks (name lookup, TCP, TLS, authentication); everything after it never
// blocks: send() queues the statement, and progress() is called whenever the socket
// is ready, until it gives the statement's outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connect_settings.h"
#include "util/error.h"

// libpq's handles, kept out of this header.
struct pg_conn;
struct pg_result;

namespace db {

// What one statement came to on one connection.
struct StatementOutcome {
  util::Result<std::int64_t> result;  // affected rows (0 when the command reports none), or the error
  bool retry = false;  // the connection proved unusable: the statement may run again on another
  bool keep = true;    // the connection can serve the next statement
};

class PgConnection {
 public:
  // Connects and switches to non-blocking mode; the client's error text on failure.
  static util::Result<std::unique_ptr<PgConnection>> open(const Keywords& keywords);
  // Takes ownership of a connection handle.
  explicit PgConnection(pg_conn* pg) : pg_(pg) {}

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  int socket() const;
  // Has not been given a statement yet.
  bool fresh() const { return fresh_; }

  // Starts one statement with NUL-terminated text parameters, by the extended
  // protocol (unnamed statement). The outcome at once if it could not be sent.
  std::optional<StatementOutcome> send(const std::string& sql, const std::vector<std::string>& params);

  // The socket must be watched for writing too (a large statement not yet sent).
  bool wantsWrite() const { return wantsWrite_; }

  // Called when the socket is readable, writable or in error: reads what arrived
  // and gives the outcome once the statement's answer is complete.
  std::optional<StatementOutcome> progress();

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  struct Clear {
    void operator()(pg_result* r) const;
  };
  using ResultPtr = std::unique_ptr<pg_result, Clear>;

  bool flush();  // false when the connection failed
  void readAvailable();
  std::optional<StatementOutcome> collect();
  StatementOutcome conclude();

  std::unique_ptr<pg_conn, Finish> pg_;
  bool fresh_ = true;
  bool wantsWrite_ = false;
  // Of the statement in flight: its first error result, else its first result.
  ResultPtr kept_;
  bool keptIsError_ = false;
  bool unsupported_ = false;  // a COPY answer: the connection cannot go on
  std::vector<const char*> values_;  // scratch for send()
};

}  // namespace db
