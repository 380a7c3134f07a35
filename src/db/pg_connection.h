#pragma once
// One PostgreSQL connection in non-blocking pipeline mode. Internal to src/db.
// One thread at a time.
//
// open() blocks (name lookup, TCP, TLS, authentication); nothing after it does:
// send() queues a statement followed by its own Sync, so each statement is its own
// implicit transaction and a failure of one leaves the next untouched, and
// progress() is called whenever the socket is ready. Statements are answered in the
// order they were sent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connect_settings.h"
#include "db/notice_sink.h"
#include "util/error.h"

// libpq's handles, kept out of this header.
struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace db {

// What one statement came to on one connection.
struct StatementOutcome {
  StatementOutcome(util::Result<std::int64_t> r, bool retryIt = false, bool keepIt = true, bool lostIt = false,
                   std::string state = {})
      : result(std::move(r)), retry(retryIt), keep(keepIt), lost(lostIt), sqlState(std::move(state)) {}

  util::Result<std::int64_t> result;  // affected rows (0 when the command reports none), or the error
  bool retry = false;  // the connection proved unusable: the statement may run again on another
  bool keep = true;    // the connection can serve further statements
  // The connection ended before the statement's answer came: it may have run
  // or not, and may be run again only where running twice is harmless.
  bool lost = false;
  std::string sqlState;  // of an error the server sent, else empty
};

// Asks the server to cancel the statement that one connection runs. Made by
// PgConnection::canceller() on the connection's thread; cancel() may run on any
// thread, also once the connection is closed.
class Canceller {
 public:
  // Opens a connection of its own to the server, sends the request and waits
  // until the server has taken it: it blocks, with no time limit of its own.
  // The client's error text on failure. Success does not say that a statement
  // was cancelled: the one running may have ended first.
  util::Error cancel() const;

 private:
  friend class PgConnection;
  struct Free {
    void operator()(pg_cancel* c) const;
  };
  explicit Canceller(pg_cancel* c) : handle_(c) {}
  std::unique_ptr<pg_cancel, Free> handle_;
};

class PgConnection {
 public:
  // Connects and switches to non-blocking pipeline mode; the client's error text
  // on failure. The server's notices go to `notices` from then on (those sent
  // while it connects, before the connection is made, to libpq's default: standard error).
  static util::Result<std::unique_ptr<PgConnection>> open(const Keywords& keywords, NoticeSink notices = {});
  // Takes ownership of a connection handle.
  explicit PgConnection(pg_conn* pg) : pg_(pg) {}

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  int socket() const;
  // Has not been given a statement yet.
  bool fresh() const { return fresh_; }
  // Can serve no further statement.
  bool broken() const;
  // Statements sent and not yet answered.
  std::size_t inFlight() const { return inFlight_; }
  // A way to cancel what the server runs for this connection; nullopt when the
  // client cannot make one (not connected, out of memory).
  std::optional<Canceller> canceller() const;

  // Queues one statement with NUL-terminated text parameters, by the extended
  // protocol (unnamed statement). Its outcome at once if it could not be queued;
  // it is then not in flight. Sending reads what has arrived for the statements
  // before it: their outcomes, and those of a connection that failed while
  // sending, are handed out by the next progress() (see hasOutcomes()).
  std::optional<StatementOutcome> send(const std::string& sql, const std::vector<std::string>& params);
  // Outcomes are waiting for progress() without the socket signalling anything.
  bool hasOutcomes() const { return !ready_.empty(); }
  // Whether send() can take this statement now without putting the answers of
  // those in flight at risk. libpq writes a buffer of 8 KiB or more in parts while
  // queueing it, reading in between; an answer read there is lost if a later read
  // in the same call finds the connection's end. True with nothing in flight, or
  // with nothing left unsent and the statement's messages below that size.
  bool canSendNow(const std::string& sql, const std::vector<std::string>& params) const;

  // While corked, what send() writes is held back and leaves in one segment when
  // uncorked: several statements then wake the server once. False where the socket
  // cannot be corked (not TCP); sending is the same either way.
  bool setCorked(bool on);

  // The socket must be watched for writing too (statements not yet all sent).
  bool wantsWrite() const { return wantsWrite_; }

  // Called when the socket is ready (or the connection failed): reads what arrived
  // and appends the outcome of each statement answered, oldest first. Once the
  // connection proves unusable, every statement still in flight gets its outcome.
  void progress(std::vector<StatementOutcome>& outcomes);

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  struct Clear {
    void operator()(pg_result* r) const;
  };
  using ResultPtr = std::unique_ptr<pg_result, Clear>;

  bool flush();  // false when the connection failed
  void readAvailable(std::vector<StatementOutcome>& outcomes);
  // Hands out the answers libpq holds; once the stream has ended, the statements
  // still in flight are lost.
  void collect(std::vector<StatementOutcome>& outcomes);
  StatementOutcome conclude(bool answered);  // answered: its Sync arrived
  void loseAll(std::vector<StatementOutcome>& outcomes);

  static void receiveNotice(void* self, const pg_result* notice);

  NoticeSink notices_;  // before pg_: libpq calls it until the connection is closed
  std::unique_ptr<pg_conn, Finish> pg_;
  bool fresh_ = true;
  bool wantsWrite_ = false;
  util::Error failure_;  // set once the connection is done (a send failed, or it was lost)
  bool refused_ = false;  // the server refused a statement as read-only or going away
  std::size_t inFlight_ = 0;
  // Of the statement answered next: its first error result, else its first result.
  ResultPtr kept_;
  bool keptIsError_ = false;
  std::vector<const char*> values_;  // scratch for send()
  std::vector<StatementOutcome> ready_;  // collected by send(), for the next progress()
};

}  // namespace db
