#include "db/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "db/connect_settings.h"

namespace db {

namespace {

struct PgConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultClear>;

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

std::int64_t affectedRows(PGresult* res) {
  const char* text = PQcmdTuples(res);
  std::int64_t n = 0;
  if (text != nullptr && *text != '\0') std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace

struct Pool::Conn {
  std::unique_ptr<PGconn, PgConnFinish> pg;
  std::chrono::steady_clock::time_point freedAt;  // when it last joined the free list
};

struct Pool::Settings {
  util::Result<Keywords> keywords;  // or the error every connection attempt fails with
};

struct Pool::Waiter {
  std::condition_variable cv;
  bool done = false;
  std::unique_ptr<Conn> conn;  // handed over, or
  util::Error err;             // the error of an attempt made for waiters
};

struct Pool::Attempt {
  util::Result<std::int64_t> result;
  bool badConn;  // the connection proved unusable: worth another attempt
};

util::Result<std::shared_ptr<Pool>> Pool::create(std::string connString) {
  auto parsed = parseConnString(connString);
  if (!parsed) return parsed.error();
  auto settings = std::make_unique<Settings>(Settings{connectKeywords(*parsed, defaultTrustedRootsFile())});
  return std::make_shared<Pool>(PrivateTag{}, std::move(settings));
}

Pool::Pool(PrivateTag, std::unique_ptr<Settings> settings) : settings_(std::move(settings)) {
  opener_ = std::jthread([this](std::stop_token stop) { openerLoop(stop); });
  reaper_ = std::jthread([this](std::stop_token stop) { reaperLoop(stop); });
}

Pool::~Pool() {
  reaper_.request_stop();
  opener_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  if (opener_.joinable()) opener_.join();
}

util::Result<std::unique_ptr<Pool::Conn>> Pool::openConn() {
  if (!settings_->keywords) return settings_->keywords.error();
  const Keywords& kw = *settings_->keywords;
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kw) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto conn = std::make_unique<Conn>();
  conn->pg.reset(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn->pg) return util::Error("out of memory");
  if (PQstatus(conn->pg.get()) != CONNECTION_OK) return util::Error(trimTrailing(PQerrorMessage(conn->pg.get())));
  return conn;
}

util::Result<std::unique_ptr<Pool::Conn>> Pool::acquire(Strategy strategy) {
  std::unique_lock lock(mu_);
  if (strategy == Strategy::kCachedOrNew && !free_.empty()) {
    auto conn = std::move(free_.front());
    free_.pop_front();
    return conn;
  }
  std::unique_ptr<Conn> room;
  if (strategy == Strategy::kAlwaysNew && maxOpen_ > 0 && open_ >= maxOpen_ && !free_.empty()) {
    // A fresh connection is wanted and only free ones fill the limit: no one would
    // ever release a connection to this caller, so close one to make room.
    room = std::move(free_.front());
    free_.pop_front();
    --open_;
    ++closedTotal_;
  }
  if (maxOpen_ <= 0 || open_ < maxOpen_) {
    ++open_;
    lock.unlock();
    room.reset();
    auto r = openConn();
    lock.lock();
    if (!r) {
      --open_;
      maybeOpenForWaitersLocked();
      return r.error();
    }
    ++openedTotal_;
    return r;
  }
  Waiter w;
  waiters_.push_back(&w);
  w.cv.wait(lock, [&] { return w.done; });
  if (w.conn) return std::move(w.conn);
  return w.err;
}

bool Pool::handOverLocked(std::unique_ptr<Conn>& conn, const util::Error* err) {
  if (maxOpen_ > 0 && open_ > maxOpen_) return false;  // the limit was lowered
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    if (err != nullptr) {
      w->err = *err;
    } else {
      w->conn = std::move(conn);
    }
    w->done = true;
    w->cv.notify_one();
    return true;
  }
  if (err != nullptr) return false;
  if (maxIdle_ <= 0) return false;
  // Beyond maxIdle the reaper closes it after the grace, unless it is taken again.
  conn->freedAt = std::chrono::steady_clock::now();
  free_.push_back(std::move(conn));
  // Only the first surplus connection wakes the reaper; later ones are due after it.
  if (static_cast<int>(free_.size()) == maxIdle_ + 1) reaperCv_.notify_one();
  return true;
}

void Pool::release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (handOverLocked(conn, nullptr)) return;
    --open_;
    ++closedTotal_;
    maybeOpenForWaitersLocked();
  }
  conn.reset();  // PQfinish writes to the socket: outside the lock
}

void Pool::discard(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    --open_;
    ++closedTotal_;
    maybeOpenForWaitersLocked();
  }
  conn.reset();
}

void Pool::maybeOpenForWaitersLocked() {
  int wanted = static_cast<int>(waiters_.size()) - pendingOpens_;
  if (maxOpen_ > 0) wanted = std::min(wanted, maxOpen_ - open_);
  if (wanted <= 0) return;
  open_ += wanted;
  pendingOpens_ += wanted;
  openerCv_.notify_one();
}

void Pool::openerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!openerCv_.wait(lock, stop, [&] { return pendingOpens_ > 0; })) return;
    lock.unlock();
    auto r = openConn();
    lock.lock();
    --pendingOpens_;
    std::unique_ptr<Conn> conn;
    if (!r) {
      --open_;
      util::Error err = r.error();
      handOverLocked(conn, &err);
      maybeOpenForWaitersLocked();
      continue;
    }
    ++openedTotal_;
    conn = std::move(*r);
    if (!handOverLocked(conn, nullptr)) {
      --open_;
      ++closedTotal_;
      lock.unlock();
      conn.reset();
      lock.lock();
    }
  }
}

void Pool::reaperLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto surplus = [&] { return static_cast<int>(free_.size()) > std::max(maxIdle_, 0); };
    if (!surplus()) {
      reaperCv_.wait(lock, stop, surplus);
      continue;
    }
    // The front has been free longest: the first whose grace ends.
    const auto due = free_.front()->freedAt + idleGrace_;
    if (std::chrono::steady_clock::now() < due) {
      reaperCv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // Everything due goes in one pass: after a burst they all fall due together.
    std::deque<std::unique_ptr<Conn>> toClose;
    const auto now = std::chrono::steady_clock::now();
    while (surplus() && free_.front()->freedAt + idleGrace_ <= now) {
      toClose.push_back(std::move(free_.front()));
      free_.pop_front();
      --open_;
      ++closedTotal_;
    }
    maybeOpenForWaitersLocked();
    lock.unlock();
    toClose.clear();  // PQfinish writes to the socket: outside the lock
    lock.lock();
  }
}

void Pool::trimIdleLocked(std::deque<std::unique_ptr<Conn>>& toClose) {
  while (!free_.empty() && static_cast<int>(free_.size()) > std::max(maxIdle_, 0)) {
    toClose.push_back(std::move(free_.front()));
    free_.pop_front();
    --open_;
    ++closedTotal_;
  }
}

void Pool::setMaxOpen(int n) {
  std::deque<std::unique_ptr<Conn>> toClose;
  std::lock_guard lock(mu_);
  maxOpen_ = n;
  if (n > 0 && maxIdle_ > n) maxIdle_ = n;
  trimIdleLocked(toClose);
  maybeOpenForWaitersLocked();
  // toClose is destroyed after the lock is released (declared first).
}

void Pool::setMaxIdle(int n) {
  std::deque<std::unique_ptr<Conn>> toClose;
  std::lock_guard lock(mu_);
  maxIdle_ = (maxOpen_ > 0 && n > maxOpen_) ? maxOpen_ : n;
  trimIdleLocked(toClose);
}

void Pool::setIdleGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  idleGrace_ = grace;
  reaperCv_.notify_one();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(free_.size());
  s.inUse = open_ - s.idle;
  s.waiting = static_cast<int>(waiters_.size());
  s.openedTotal = openedTotal_;
  s.closedTotal = closedTotal_;
  return s;
}

Pool::Attempt Pool::runOnce(Strategy strategy, const std::string& sql, const std::vector<const char*>& values) {
  auto taken = acquire(strategy);
  if (!taken) return {taken.error(), false};  // could not open one: not retried
  std::unique_ptr<Conn> conn = std::move(*taken);
  PGconn* pg = conn->pg.get();

  if (PQstatus(pg) != CONNECTION_OK) {
    util::Error err(trimTrailing(PQerrorMessage(pg)));
    discard(std::move(conn));
    return {err, true};
  }

  if (PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                        nullptr, 0) == 0) {
    util::Error err(trimTrailing(PQerrorMessage(pg)));
    if (PQstatus(pg) != CONNECTION_OK) {
      discard(std::move(conn));
      return {err, true};
    }
    release(std::move(conn));
    return {err, false};
  }

  // One statement gives one result; keep the first error if several come.
  ResultPtr kept;
  bool keptIsError = false;
  bool unusable = false;
  while (PGresult* raw = PQgetResult(pg)) {
    ResultPtr res(raw);
    ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_COPY_IN) {
      PQputCopyEnd(pg, "COPY is not supported");
      continue;
    }
    if (st == PGRES_COPY_OUT) {
      char* buf = nullptr;
      while (PQgetCopyData(pg, &buf, 0) > 0) PQfreemem(buf);
      continue;
    }
    if (st == PGRES_COPY_BOTH) {
      unusable = true;
      break;
    }
    bool isError = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE;
    if (!kept || (isError && !keptIsError)) {
      kept = std::move(res);
      keptIsError = isError;
    }
  }

  if (unusable) {
    discard(std::move(conn));
    return {util::Error("COPY BOTH is not supported"), false};
  }
  if (!kept) {
    util::Error err(trimTrailing(PQerrorMessage(pg)));
    bool bad = PQstatus(pg) != CONNECTION_OK;
    if (bad) {
      discard(std::move(conn));
    } else {
      release(std::move(conn));
    }
    return {err, bad};
  }

  if (!keptIsError) {
    std::int64_t n = affectedRows(kept.get());
    kept.reset();
    if (PQstatus(pg) != CONNECTION_OK) {
      discard(std::move(conn));
    } else {
      release(std::move(conn));
    }
    return {n, false};
  }

  util::Error err(trimTrailing(PQresultErrorMessage(kept.get())));
  bool connBad = PQstatus(pg) != CONNECTION_OK;
  bool retry = fatalSeverity(kept.get()) ||
               (connBad && PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE) == nullptr &&
                streamGone(err.message()));
  kept.reset();
  if (connBad || retry) {
    discard(std::move(conn));
  } else {
    release(std::move(conn));
  }
  return {err, retry};
}

util::Result<std::int64_t> Pool::execute(std::string_view sql, std::span<const Param> params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    texts.push_back(paramText(params[i]));
    if (texts.back().find('\0') != std::string::npos) {
      // Text parameters travel NUL-terminated; cutting the value short would
      // store something else than was given.
      return util::Error("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
    }
  }
  std::vector<const char*> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.push_back(t.c_str());
  const std::string statement(sql);

  // Two attempts on a free or new connection, then one on a newly opened one.
  for (int i = 0; i < 2; ++i) {
    Attempt a = runOnce(Strategy::kCachedOrNew, statement, values);
    if (!a.badConn) return a.result;
  }
  return runOnce(Strategy::kAlwaysNew, statement, values).result;
}

util::Error Pool::ping() {
  auto r = execute(";", std::span<const Param>());
  if (!r) return r.error();
  return util::Error();
}

}  // namespace db
