#include "db/pg_connection.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace db {

namespace {

std::string trimTrailing(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's own words for a connection whose stream ended or could not be written
// (C locale: the service never changes LC_MESSAGES). The statement may be run again
// on another connection.
bool streamGone(const std::string& message) {
  static constexpr const char* kTexts[] = {
      "server closed the connection unexpectedly",
      "SSL connection has been closed unexpectedly",
      "SSL SYSCALL error: EOF detected",
      "could not send data to server",
      "no connection to the server",
  };
  return std::any_of(std::begin(kTexts), std::end(kTexts),
                     [&](const char* t) { return message.find(t) != std::string::npos; });
}

bool fatalSeverity(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  return sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0);
}

// Refused because the server is read-only (a standby, or a primary fenced off) or
// is going away: the connection is of no further use, and a new one, which a host
// list's read-write target sends to the writable server, may run the statement.
// The statements sent behind it on the same session are run again as well.
bool serverUnusable(const PGresult* res) {
  static constexpr const char* kStates[] = {
      "25006",  // read_only_sql_transaction
      "57P01",  // admin_shutdown
      "57P02",  // crash_shutdown
      "57P03",  // cannot_connect_now
  };
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return state != nullptr && std::any_of(std::begin(kStates), std::end(kStates),
                                         [&](const char* s) { return std::strcmp(state, s) == 0; });
}

std::int64_t affectedRows(PGresult* res) {
  const char* text = PQcmdTuples(res);
  std::int64_t n = 0;
  if (text != nullptr && *text != '\0') std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace

void PgConnection::Finish::operator()(pg_conn* c) const { PQfinish(c); }
void PgConnection::Clear::operator()(pg_result* r) const { PQclear(r); }
void Canceller::Free::operator()(pg_cancel* c) const { PQfreeCancel(c); }

util::Error Canceller::cancel() const {
  char message[256] = {};
  if (PQcancel(handle_.get(), message, sizeof message) == 1) return util::Error();
  return util::Error(trimTrailing(message));
}

std::optional<Canceller> PgConnection::canceller() const {
  PGcancel* c = PQgetCancel(pg_.get());
  if (c == nullptr) return std::nullopt;
  return Canceller(c);
}

// libpq's default writes each notice to standard error as it stands, outside the
// log's lines; the sink gets it as one line of its own instead.
void PgConnection::receiveNotice(void* self, const PGresult* notice) {
  const NoticeSink& sink = static_cast<PgConnection*>(self)->notices_;
  if (!sink) return;
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY);
  const char* text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = severity != nullptr ? severity : "NOTICE";
  message += ": ";
  message += text != nullptr ? trimTrailing(text) : trimTrailing(PQresultErrorMessage(notice));
  sink(message);
}

util::Result<std::unique_ptr<PgConnection>> PgConnection::open(const Keywords& keywords, NoticeSink notices) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectdbParams(keys.data(), values.data(), 0);
  if (pg == nullptr) return util::Error("out of memory");
  auto conn = std::make_unique<PgConnection>(pg);
  conn->notices_ = std::move(notices);
  PQsetNoticeReceiver(pg, &PgConnection::receiveNotice, conn.get());
  if (PQstatus(pg) != CONNECTION_OK || PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1) {
    return util::Error(trimTrailing(PQerrorMessage(pg)));
  }
  return conn;
}

int PgConnection::socket() const { return PQsocket(pg_.get()); }

bool PgConnection::broken() const { return failure_ || PQstatus(pg_.get()) != CONNECTION_OK; }

std::optional<StatementOutcome> PgConnection::send(const std::string& sql, const std::vector<std::string>& params) {
  PGconn* pg = pg_.get();
  fresh_ = false;
  // libpq reads while it writes when the socket is full or fails, and a read
  // that finds the stream's end drops its queue of statements: answers it read
  // earlier in the same call then match nothing, and their statements would be
  // run again. So what has arrived is taken in first, and collected after each
  // call that may read.
  if (inFlight_ > 0 && !broken()) readAvailable(ready_);
  if (broken()) {
    util::Error err = failure_ ? failure_ : util::Error(trimTrailing(PQerrorMessage(pg)));
    return StatementOutcome{err, true, false};
  }
  values_.clear();
  for (const auto& p : params) values_.push_back(p.c_str());
  if (PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values_.size()), nullptr, values_.data(), nullptr,
                        nullptr, 0) == 0) {
    util::Error err(trimTrailing(PQerrorMessage(pg)));
    const bool bad = PQstatus(pg) != CONNECTION_OK;
    collect(ready_);
    return StatementOutcome{err, bad, !bad};
  }
  ++inFlight_;
  // Not collected before its Sync is queued: libpq would take the end of the
  // statement's results for the end of the pipeline. Without its Sync the
  // statement would also share a transaction with the next one.
  if (PQpipelineSync(pg) != 1) {
    failure_ = util::Error(trimTrailing(PQerrorMessage(pg)));
  } else {
    collect(ready_);
    if (!broken() && !flush()) failure_ = util::Error(trimTrailing(PQerrorMessage(pg)));
  }
  collect(ready_);
  return std::nullopt;
}

bool PgConnection::canSendNow(const std::string& sql, const std::vector<std::string>& params) const {
  if (inFlight_ == 0) return true;
  if (wantsWrite_) return false;
  // libpq pushes its buffer out once a message leaves 8 KiB or more in it. Parse,
  // Bind, Describe, Execute and Sync add at most 64 bytes and 4 per value.
  constexpr std::size_t kFlushAt = 8192;
  std::size_t bytes = sql.size() + 64;
  for (const auto& p : params) bytes += p.size() + 4;
  return bytes < kFlushAt;
}

bool PgConnection::setCorked(bool on) {
  const int fd = PQsocket(pg_.get());
  const int value = on ? 1 : 0;
  return fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

bool PgConnection::flush() {
  const int r = PQflush(pg_.get());
  wantsWrite_ = r == 1;
  return r >= 0;
}

void PgConnection::readAvailable(std::vector<StatementOutcome>& outcomes) {
  PGconn* pg = pg_.get();
  // One read at a time, each collected before the next may find the end.
  const bool more = PQconsumeInput(pg) != 0;
  collect(outcomes);
  if (!more || PQsslInUse(pg) == 0) return;
  // TLS may hold decrypted bytes that the socket no longer signals.
  for (;;) {
    auto* ssl = static_cast<SSL*>(PQsslStruct(pg, "OpenSSL"));
    if (broken() || ssl == nullptr || SSL_pending(ssl) <= 0) return;
    const bool read = PQconsumeInput(pg) != 0;
    collect(outcomes);
    if (!read) return;
  }
}

void PgConnection::progress(std::vector<StatementOutcome>& outcomes) {
  // Answers read while sending come first: they are older than anything read now.
  std::move(ready_.begin(), ready_.end(), std::back_inserter(outcomes));
  ready_.clear();
  if (!failure_ && wantsWrite_) {
    if (!flush()) failure_ = util::Error(trimTrailing(PQerrorMessage(pg_.get())));
    collect(outcomes);
  }
  if (!broken()) readAvailable(outcomes);
  collect(outcomes);
}

void PgConnection::collect(std::vector<StatementOutcome>& outcomes) {
  PGconn* pg = pg_.get();
  if (inFlight_ == 0) {
    // Nothing is awaited, and the server speaks only to tell something (a
    // notice, its reason for ending the session): parsed, so that it is heard.
    (void)PQisBusy(pg);
    return;
  }
  bool endSeen = false;
  while (inFlight_ > 0) {
    // After the stream's end libpq still hands out the answers it had matched
    // (those of the statement it was on): they are outcomes, not losses.
    const bool ended = PQstatus(pg) != CONNECTION_OK;
    if (ended && !failure_) failure_ = util::Error(trimTrailing(PQerrorMessage(pg)));
    if (!ended && PQisBusy(pg) != 0) {
      if (failure_) loseAll(outcomes);  // nothing more is read from it
      return;
    }
    PGresult* raw = PQgetResult(pg);
    if (raw == nullptr) {
      // The end of the statement's results; its Sync's comes next. Twice in a
      // row: what was read is used up (the stream ended), or libpq and this
      // count disagree; either way give up the connection, not wait.
      if (endSeen) {
        if (!failure_) failure_ = util::Error("lost track of the pipeline's answers");
        loseAll(outcomes);
        return;
      }
      endSeen = true;
      continue;
    }
    endSeen = false;
    ResultPtr res(raw);
    const ExecStatusType st = PQresultStatus(raw);
    const bool isError = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_PIPELINE_ABORTED;
    if (ended && st == PGRES_FATAL_ERROR && PQresultErrorField(raw, PG_DIAG_SQLSTATE) == nullptr) {
      // libpq's own report that nothing more arrived, not the server's answer.
      loseAll(outcomes);
      return;
    }
    if (st == PGRES_PIPELINE_SYNC) {
      StatementOutcome outcome = conclude(true);
      --inFlight_;
      const bool keep = outcome.keep;
      outcomes.push_back(std::move(outcome));
      if (!keep && !broken()) {
        // Given up while the stream is open: the server ends the session (FATAL),
        // so the statements behind it never ran.
        failure_ = outcomes.back().result.error();
        for (; inFlight_ > 0; --inFlight_) outcomes.push_back({failure_, true, false});
        return;
      }
      continue;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // The protocol is now in a state this connection cannot leave.
      --inFlight_;
      outcomes.push_back({util::Error("COPY is not supported"), false, false});
      kept_.reset();
      keptIsError_ = false;
      loseAll(outcomes);
      return;
    }
    // One statement gives one result; keep the first error if several come.
    if (!kept_ || (isError && !keptIsError_)) {
      kept_ = std::move(res);
      keptIsError_ = isError;
    }
  }
}

StatementOutcome PgConnection::conclude(bool answered) {
  PGconn* pg = pg_.get();
  ResultPtr kept = std::move(kept_);
  const bool keptIsError = keptIsError_;
  keptIsError_ = false;
  const bool bad = !answered || broken();

  if (keptIsError) {
    std::string message = trimTrailing(PQresultErrorMessage(kept.get()));
    if (message.empty()) message = "statement not run: the pipeline was aborted";
    util::Error err(message);
    const bool refused = serverUnusable(kept.get());
    refused_ = refused_ || refused;
    const char* state = PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE);
    // Without a SQLSTATE the error is the client's own: the server's answer never came.
    const bool clients = state == nullptr;
    const bool retry = fatalSeverity(kept.get()) || refused || (bad && clients && streamGone(err.message()));
    return {err, retry, !bad && !retry, bad && clients, state != nullptr ? state : ""};
  }
  if (!answered) {
    // The stream ended or failed before the answer was complete, or the session
    // was given up behind a statement the server refused.
    util::Error err = failure_ ? failure_ : util::Error(trimTrailing(PQerrorMessage(pg)));
    return {err, refused_ || streamGone(err.message()), false, true};
  }
  if (!kept) return {util::Error(trimTrailing(PQerrorMessage(pg))), false, !bad};
  return {affectedRows(kept.get()), false, !bad};
}

void PgConnection::loseAll(std::vector<StatementOutcome>& outcomes) {
  if (inFlight_ == 0) return;
  StatementOutcome first = conclude(false);
  first.keep = false;
  const std::string message = first.result ? std::string("connection lost") : first.result.error().message();
  outcomes.push_back(std::move(first));
  --inFlight_;
  // Sent behind it and never answered: they found the connection broken.
  for (; inFlight_ > 0; --inFlight_) outcomes.push_back({util::Error(message), true, false});
  if (!failure_) failure_ = util::Error(message);
}

}  // namespace db
