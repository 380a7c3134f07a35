#include "db/pool.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "db/connect_settings.h"
#include "db/pg_connection.h"
#include "db/poller.h"
#include "db/unique_fd.h"
#include "db/waker.h"
#include "util/thread_name.h"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

// Connection attempts in parallel: after a lull a burst wants twenty at once, and
// each attempt waits for the server's authentication.
constexpr int kOpeners = 4;

// Statements waiting for a connection for each one being opened: few enough that
// a backlog opens every connection allowed at once, enough that a handful of
// statements arriving together at a moderate rate open one, not one each.
constexpr int kWaitersPerOpening = 8;

// Each statement's share of the submit limit.
std::size_t bytesOf(const std::string& sql, const std::vector<std::string>& params) {
  std::size_t n = sql.size();
  for (const auto& t : params) n += t.size();
  return n;
}

}  // namespace

struct Pool::Settings {
  util::Result<Keywords> keywords;  // or the error every connection attempt fails with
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
  Clock::time_point sentAt;  // of statements[next], last sent
  Clock::time_point queuedAt;  // when statements[next] last began to wait for a connection
  std::size_t bytes = 0;
  Completion done;

  // Two attempts on a free or new connection, then one on a newly opened one.
  bool onLastAttempt() const { return attempts >= 2; }
};

struct Pool::Conn {
  std::unique_ptr<PgConnection> pg;
  Clock::time_point freedAt;  // when it last joined the free list
  // Jobs whose statement (statements[next]) runs here, answered in this order;
  // the last `unsent` of them are assigned and not yet sent.
  std::deque<std::unique_ptr<Job>> jobs;
  std::size_t unsent = 0;
  Clock::time_point frontSince;  // when the front statement began to run
  UniqueFd pollFd;               // a dup of the socket, for the poller
  // In the I/O thread's poller from its first statement until it is closed, also
  // while free: taking it up again then costs no call.
  bool watched = false;
  bool watchingWrite = false;
};

util::Result<std::shared_ptr<Pool>> Pool::create(std::string connString) {
  auto parsed = parseConnString(connString);
  if (!parsed) return parsed.error();
  auto waker = Waker::create();
  if (!waker) return waker.error();
  auto poller = Poller::create();
  if (!poller) return poller.error();
  auto settings = std::make_unique<Settings>(Settings{connectKeywords(*parsed, defaultTrustedRootsFile())});
  auto pool = std::make_unique<Pool>(PrivateTag{}, std::move(settings), std::move(*waker), std::move(*poller));
  return std::shared_ptr<Pool>(pool.release(), Ender{});
}

void Pool::Ender::operator()(Pool* pool) const {
  std::unique_ptr<Pool> owned(pool);
  if (!pool->onOwnThread()) return;  // ended here
  // Released by a completion that owned it, on a thread the pool must join: it
  // ends on a thread of its own, which nobody can wait for.
  std::thread([owned = std::move(owned)]() mutable {
    util::nameThisThread("pg-end");
    owned.reset();
  }).detach();
}

bool Pool::onOwnThread() const {
  const auto self = std::this_thread::get_id();
  return self == io_.get_id() ||
         std::any_of(openers_.begin(), openers_.end(), [&](const std::jthread& t) { return t.get_id() == self; });
}

Pool::Pool(PrivateTag, std::unique_ptr<Settings> settings, std::unique_ptr<Waker> waker,
           std::unique_ptr<Poller> poller)
    : settings_(std::move(settings)), waker_(std::move(waker)), poller_(std::move(poller)) {
  for (int i = 0; i < kOpeners; ++i) {
    openers_.emplace_back([this](std::stop_token stop) { openerLoop(stop); });
  }
  io_ = std::jthread([this] { ioLoop(); });
}

Pool::~Pool() {
  // Statements are failed before connection attempts in progress are waited for.
  for (auto& t : openers_) t.request_stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  waker_->wake();
  if (io_.joinable()) io_.join();
  {
    // Submitters woken by the end leave before the pool goes.
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [&] { return roomWaiters_ == 0; });
  }
  openers_.clear();  // joins; an attempt in progress is waited for (at most its connect_timeout)
}

// --- submitting ---

void Pool::submit(std::vector<Statement> statements, Completion done) {
  auto job = std::make_unique<Job>();
  job->done = std::move(done);
  job->statements.reserve(statements.size());
  for (Statement& s : statements) {
    Job::Prepared p;
    p.sql = std::move(s.sql);
    p.params.reserve(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      // A text is its own text form: moved, not copied (a service list is tens of kilobytes).
      auto* text = std::get_if<std::string>(&s.params[i]);
      p.params.push_back(text != nullptr ? std::move(*text) : paramText(s.params[i]));
      if (!p.invalid && p.params.back().find('\0') != std::string::npos) {
        // Text parameters travel NUL-terminated; cutting the value short would
        // store something else than was given.
        p.invalid = util::Error("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
      }
    }
    job->bytes += bytesOf(p.sql, p.params);
    job->statements.push_back(std::move(p));
  }
  if (job->statements.empty()) return;

  bool closed = false;
  {
    std::unique_lock lock(mu_);
    // The pool's own threads never wait here: they are the ones that make room.
    if (std::this_thread::get_id() != ioThreadId_) {
      auto full = [&] { return pendingStatements_ >= kMaxPending || pendingBytes_ >= kMaxPendingBytes; };
      if (full()) {
        auto room = [&] {
          return stopping_ || (pendingStatements_ <= kMaxPending / 2 && pendingBytes_ <= kMaxPendingBytes / 2);
        };
        ++roomWaiters_;
        while (!room()) {
          roomCv_.wait(lock);
          // Whoever wakes takes the signal, let in or not, so that the next one can be sent.
          roomSignalled_ = false;
        }
        --roomWaiters_;
        if (stopping_) {
          // Woken by the end, which waits for this thread to leave: the pool is
          // not touched again.
          closed = true;
          roomCv_.notify_all();
        }
      }
    }
    closed = closed || closed_;
    if (!closed) {
      pendingStatements_ += job->statements.size();
      pendingBytes_ += job->bytes;
      job->queuedAt = Clock::now();
      queue_.push_back(std::move(job));
    }
  }
  if (closed) {
    failClosed(*job);
    return;
  }
  wakeIo();
}

bool Pool::hasRoom() const {
  std::lock_guard lock(mu_);
  return roomWaiters_ == 0 && pendingStatements_ < kMaxPending && pendingBytes_ < kMaxPendingBytes;
}

Pool::Outcome Pool::execute(std::string_view sql, std::span<const Param> params) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
  } w;
  std::vector<Statement> one;
  one.push_back(Statement{std::string(sql), std::vector<Param>(params.begin(), params.end())});
  submit(std::move(one), [&w](const Outcome& outcome) {
    // Notified under the lock: the waiter cannot return, and destroy w, before.
    std::lock_guard lock(w.mu);
    w.outcome = outcome;
    w.cv.notify_one();
  });
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.outcome.has_value(); });
  return std::move(*w.outcome);
}

util::Error Pool::ping() {
  auto r = execute(";", std::span<const Param>());
  if (!r) return r.error();
  return util::Error();
}

void Pool::wakeIo() {
  if (ioAsleep_.exchange(false)) waker_->wake();
}

void Pool::forceWakeIo() {
  ioAsleep_.store(false);
  waker_->wake();
}

void Pool::requeueFront(std::vector<std::unique_ptr<Job>> jobs) {
  if (jobs.empty()) return;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      // Last first, so that they keep their order at the front.
      const auto now = Clock::now();
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        if ((*it)->onLastAttempt()) ++freshWanted_;
        (*it)->queuedAt = now;
        queue_.push_front(std::move(*it));
      }
      // The I/O thread goes round again by itself; others must wake it.
      if (std::this_thread::get_id() == ioThreadId_) {
        ioRerun_ = true;
        return;
      }
    }
  }
  if (closed) {
    // An opener's, once the I/O thread has given up the queue.
    for (auto& job : jobs) failClosed(*job);
    return;
  }
  forceWakeIo();
}

void Pool::failClosed(Job& job) {
  if (!job.done) return;
  const util::Error closed("database pool closed");
  for (std::size_t i = job.next; i < job.statements.size(); ++i) job.done(closed);
}

// The statement at job->next has its outcome: tell, then go on with the next one.
void Pool::advance(std::unique_ptr<Job> job, const Outcome& outcome) {
  if (job->done) job->done(outcome);
  const std::size_t bytes = bytesOf(job->statements[job->next].sql, job->statements[job->next].params);
  ++job->next;
  job->attempts = 0;
  {
    std::lock_guard lock(mu_);
    --pendingStatements_;
    pendingBytes_ -= bytes;
    // One submitter at a time: it fills the room on its own, and twenty woken at
    // once would only queue on this lock.
    if (roomWaiters_ > 0 && !roomSignalled_ && pendingStatements_ <= kMaxPending / 2 &&
        pendingBytes_ <= kMaxPendingBytes / 2) {
      roomSignalled_ = true;
      roomCv_.notify_one();
    }
  }
  if (job->next < job->statements.size()) {
    std::vector<std::unique_ptr<Job>> again;
    again.push_back(std::move(job));
    requeueFront(std::move(again));
  }
}

// --- connections ---

std::unique_ptr<Pool::Conn> Pool::takeFreeLocked(bool mustBeFresh) {
  if (free_.empty()) return nullptr;
  if (!mustBeFresh) {
    auto conn = std::move(free_.front());
    free_.pop_front();
    return conn;
  }
  // Newly opened connections join at the back.
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    if ((*it)->pg->fresh()) {
      auto conn = std::move(*it);
      free_.erase(std::next(it).base());
      return conn;
    }
  }
  return nullptr;
}

Pool::Conn* Pool::pipelineTarget(std::vector<std::unique_ptr<Conn>>& running, Clock::time_point now) {
  Conn* best = nullptr;
  for (auto& conn : running) {
    if (!conn || conn->jobs.size() >= kPipelineDepth || now - conn->frontSince >= kPipelineWindow) continue;
    if (conn->unsent == 0 && conn->jobs.size() > kPipelineDepth / 2) continue;  // refilled later, in one go
    if (best == nullptr || conn->jobs.size() < best->jobs.size()) best = conn.get();
  }
  return best;
}

void Pool::assignLocked(std::vector<std::unique_ptr<Conn>>& running, std::vector<std::unique_ptr<Conn>>& toClose) {
  const auto now = Clock::now();
  for (auto it = queue_.begin(); it != queue_.end();) {
    const bool last = (*it)->onLastAttempt();
    Conn* target = nullptr;
    if (auto conn = takeFreeLocked(last)) {
      if (last) --freshWanted_;
      conn->frontSince = now;
      target = conn.get();
      running.push_back(std::move(conn));
    } else if (last) {
      // The last attempt wants a new connection: at the limit, close a free one
      // to make room, since none may ever be released to it.
      if (maxOpen_ > 0 && open_ >= maxOpen_ && pendingOpens_ == 0 && !free_.empty()) {
        toClose.push_back(std::move(free_.front()));
        free_.pop_front();
        --open_;
        ++closedTotal_;
      }
      ++it;
      continue;
    } else if (maxOpen_ > 0 && open_ - pendingOpens_ >= maxOpen_) {
      // Every connection is open and taken: queue behind a statement that is moving.
      target = pipelineTarget(running, now);
    }
    if (target == nullptr) break;  // no free connection, none to queue behind
    target->jobs.push_back(std::move(*it));
    ++target->unsent;
    it = queue_.erase(it);
  }
  // Connections whose statement began moments ago: each will soon be free for a
  // waiting one, long before a connection could be opened (with authentication)
  // for it. Opening one per waiter instead would, at a steady moderate rate, open
  // every connection allowed whenever a few statements arrive together. Counted
  // on only while no waiter has waited kPipelineWindow: one behind a job of many
  // statements, which keeps its connection, gets its opening then.
  handOverDue_ = Clock::time_point::max();
  handingOver_ = 0;
  if (queue_.size() > static_cast<std::size_t>(freshWanted_) && (maxOpen_ <= 0 || open_ < maxOpen_)) {
    auto oldest = Clock::time_point::max();
    for (const auto& job : queue_) {
      if (!job->onLastAttempt()) oldest = std::min(oldest, job->queuedAt);
    }
    if (now - oldest < kPipelineWindow) {
      for (const auto& conn : running) {
        if (conn && !conn->jobs.empty() && now - conn->frontSince < kPipelineWindow) ++handingOver_;
      }
      if (handingOver_ > 0) handOverDue_ = oldest + kPipelineWindow;
    }
  }
  maybeOpenForWaitersLocked();
}

void Pool::maybeOpenForWaitersLocked() {
  // A statement on its last attempt wants a new connection of its own. The others
  // share: an attempt takes about as long as several statements run, and once
  // open a connection serves those waiting one after another. Not while attempts
  // fail: each then fails one waiter, and they should fail in parallel.
  const int waiting = static_cast<int>(queue_.size()) - freshWanted_;
  const int sharing = std::max(waiting - handingOver_, 0);
  const int perOpening = connectError_ ? 1 : kWaitersPerOpening;
  int wanted = freshWanted_ + (sharing + perOpening - 1) / perOpening - pendingOpens_;
  if (maxOpen_ > 0) wanted = std::min(wanted, maxOpen_ - open_);
  if (wanted <= 0) return;
  open_ += wanted;
  pendingOpens_ += wanted;
  openRequests_ += wanted;
  if (wanted == 1) {
    openerCv_.notify_one();
  } else {
    openerCv_.notify_all();
  }
}

void Pool::openerLoop(std::stop_token stop) {
  util::nameThisThread("pg-open");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!openerCv_.wait(lock, stop, [&] { return openRequests_ > 0; }) || stop.stop_requested()) return;
    --openRequests_;
    lock.unlock();
    auto opened = settings_->keywords ? PgConnection::open(*settings_->keywords)
                                      : util::Result<std::unique_ptr<PgConnection>>(settings_->keywords.error());
    std::unique_ptr<Conn> conn;
    if (opened) {
      conn = std::make_unique<Conn>();
      conn->pg = std::move(*opened);
      // Watched from the start, so that one the server ends before its first
      // statement is closed too. Registered before it is free: once free, another
      // thread may close it.
      watchFree(*conn);
    }
    lock.lock();
    --pendingOpens_;
    connectError_ = opened ? util::Error() : opened.error();
    if (opened) {
      ++openedTotal_;
      conn->freedAt = Clock::now();
      free_.push_back(std::move(conn));
      lock.unlock();
      forceWakeIo();
      lock.lock();
      continue;
    }
    --open_;
    // The attempt was made for the statement waiting longest: it fails with its error.
    std::unique_ptr<Job> job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job->onLastAttempt()) --freshWanted_;
    }
    maybeOpenForWaitersLocked();
    lock.unlock();
    if (job) advance(std::move(job), opened.error());
    // The queue changed under the I/O thread, which may sleep not expecting submits.
    forceWakeIo();
    lock.lock();
  }
}

std::chrono::steady_clock::time_point Pool::reapLocked(std::vector<std::unique_ptr<Conn>>& toClose) {
  const auto now = Clock::now();
  // The front has been free longest: the first whose grace ends.
  while (static_cast<int>(free_.size()) > std::max(maxIdle_, 0) && free_.front()->freedAt + idleGrace_ <= now) {
    toClose.push_back(std::move(free_.front()));
    free_.pop_front();
    --open_;
    ++closedTotal_;
  }
  if (static_cast<int>(free_.size()) > std::max(maxIdle_, 0)) return free_.front()->freedAt + idleGrace_;
  return Clock::time_point::max();
}

void Pool::trimIdleLocked(std::vector<std::unique_ptr<Conn>>& toClose) {
  ++trims_;
  while (!free_.empty() && static_cast<int>(free_.size()) > std::max(maxIdle_, 0)) {
    toClose.push_back(std::move(free_.front()));
    free_.pop_front();
    --open_;
    ++closedTotal_;
  }
}

// --- the I/O thread ---

void Pool::sendUnsent(std::unique_ptr<Conn>& slot) {
  Conn& conn = *slot;
  const bool corked = conn.unsent > 1 && conn.pg->setCorked(true);
  // A broken connection takes no more: what is left goes back unattempted.
  while (conn.unsent > 0 && !conn.pg->broken()) {
    const std::size_t index = conn.jobs.size() - conn.unsent;
    Job& job = *conn.jobs[index];
    const Job::Prepared& s = job.statements[job.next];
    // Otherwise held until the statements before it are answered (see canSendNow).
    if (!s.invalid && !conn.pg->canSendNow(s.sql, s.params)) break;
    --conn.unsent;
    std::optional<StatementOutcome> outcome;
    if (s.invalid) {
      outcome = StatementOutcome{s.invalid, false, true};  // fails in its turn, unsent
    } else {
      ++job.attempts;
      job.sentAt = Clock::now();
      outcome = conn.pg->send(s.sql, s.params);
    }
    if (!outcome) continue;
    // Not sent, so not in flight: out of the answer order.
    std::unique_ptr<Job> unsentJob = std::move(conn.jobs[index]);
    conn.jobs.erase(conn.jobs.begin() + static_cast<std::ptrdiff_t>(index));
    std::vector<std::unique_ptr<Job>> again;
    if (outcome->retry && unsentJob->attempts < 3) {
      again.push_back(std::move(unsentJob));
    } else {
      advance(std::move(unsentJob), outcome->result);
    }
    requeueFront(std::move(again));
  }
  if (corked) conn.pg->setCorked(false);
  if (conn.pg->broken() || conn.pg->hasOutcomes()) {
    // Answers read while sending, or the end of the connection: the statements
    // in flight are told now, those not yet sent go back.
    progressConn(slot);
    // A statement held back may go now, with nothing to wake the poll for it.
    if (slot && slot->unsent > 0 && slot->pg->inFlight() == 0) ioRerun_ = true;
  } else if (conn.jobs.empty()) {
    settle(slot, {});
  }
}

void Pool::progressConn(std::unique_ptr<Conn>& slot) {
  std::vector<StatementOutcome> outcomes;
  slot->pg->progress(outcomes);
  settle(slot, std::move(outcomes));
}

void Pool::settle(std::unique_ptr<Conn>& slot, std::vector<StatementOutcome> outcomes) {
  Conn& conn = *slot;
  bool lost = conn.pg->broken();
  std::vector<std::unique_ptr<Job>> again;
  std::vector<std::pair<std::unique_ptr<Job>, Outcome>> done;
  const auto answeredAt = outcomes.empty() ? Clock::time_point() : Clock::now();
  for (StatementOutcome& outcome : outcomes) {
    std::unique_ptr<Job> job = std::move(conn.jobs.front());
    conn.jobs.pop_front();
    statementDurations_.observe(answeredAt - job->sentAt);
    if (!outcome.keep) lost = true;
    if (outcome.retry && job->attempts < 3) {
      again.push_back(std::move(job));
    } else {
      done.emplace_back(std::move(job), std::move(outcome.result));
    }
  }
  if (!outcomes.empty() && !conn.jobs.empty()) {
    // Busy throughout since the last answers: the time per statement is the
    // server's. A statement that waited on a lock counts as kMaxGather at most,
    // so it cannot make the gathering wait long.
    const auto now = Clock::now();
    const auto each = std::min<Clock::duration>((now - conn.frontSince) / static_cast<int>(outcomes.size()),
                                                kMaxGather);
    statementTime_ += (each - statementTime_) / 8;
    conn.frontSince = now;
  }
  if (lost) {
    // Jobs that were assigned here and never sent go back unattempted.
    for (auto& job : conn.jobs) again.push_back(std::move(job));
    conn.jobs.clear();
    conn.unsent = 0;
  }

  // The connection first: a retry, or the next statement of a job, may take it.
  std::unique_ptr<Conn> toClose;
  if (lost || conn.jobs.empty()) {
    // Once free, another thread may close it: the poller is told now. A free
    // connection is watched for reading only, which tells when the server ends it.
    if (lost) {
      if (conn.watched) poller_->remove(conn.pollFd.get());
      conn.watched = false;
    } else if (conn.watched && conn.watchingWrite) {
      poller_->modify(conn.pollFd.get(), &conn, false);
      conn.watchingWrite = false;
    }
    std::lock_guard lock(mu_);
    const bool surplus = (maxOpen_ > 0 && open_ > maxOpen_) || (maxIdle_ <= 0 && queue_.empty());
    if (lost || surplus) {
      --open_;
      ++closedTotal_;
      toClose = std::move(slot);
      maybeOpenForWaitersLocked();
    } else {
      slot->freedAt = Clock::now();
      free_.push_back(std::move(slot));
    }
    ioRerun_ = true;
  }
  toClose.reset();  // PQfinish writes to the socket, and closing takes it out of the poller
  requeueFront(std::move(again));
  for (auto& [job, result] : done) advance(std::move(job), result);
}

Clock::duration Pool::gatherTime(const std::vector<std::unique_ptr<Conn>>& running) const {
  const auto now = Clock::now();
  std::size_t shallowest = kPipelineDepth;
  bool moving = false;
  for (const auto& conn : running) {
    if (conn->pg->wantsWrite()) return {};                    // its statements must go out first
    if (now - conn->frontSince >= kPipelineWindow) continue;  // waiting, not draining
    if (conn->jobs.size() <= kPipelineDepth / 2) return {};   // due for more now
    shallowest = std::min(shallowest, conn->jobs.size());
    moving = true;
  }
  if (!moving) return {};
  const auto gather = std::min<Clock::duration>(statementTime_ * static_cast<int>(shallowest - 1) / 2, kMaxGather);
  // Shorter ones would mostly be the timer's slack.
  return gather >= kMaxGather / 10 ? gather : Clock::duration::zero();
}

void Pool::watchFree(Conn& conn) {
  const int fd = conn.pg->socket();
  if (fd >= 0) conn.pollFd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conn.pollFd) return;  // out of descriptors: watched once it has a statement
  poller_->add(conn.pollFd.get(), &conn, false);
  conn.watched = true;
  conn.watchingWrite = false;
}

void Pool::watch(Conn& conn) {
  if (!conn.pollFd) {
    const int fd = conn.pg->socket();
    if (fd >= 0) conn.pollFd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!conn.pollFd) return;  // lost already, or out of descriptors: progressed on every pass instead
  }
  const bool writing = conn.pg->wantsWrite();
  if (!conn.watched) {
    poller_->add(conn.pollFd.get(), &conn, writing);
  } else if (writing != conn.watchingWrite) {
    poller_->modify(conn.pollFd.get(), &conn, writing);
  }
  conn.watched = true;
  conn.watchingWrite = writing;
}

void Pool::ioLoop() {
  util::nameThisThread("pg-io");
  {
    std::lock_guard lock(mu_);
    ioThreadId_ = std::this_thread::get_id();
  }
  std::vector<std::unique_ptr<Conn>> running;
  std::vector<std::unique_ptr<Conn>> toClose;
  poller_->add(waker_->fd(), nullptr, false);
  for (;;) {
    ioBeat_.beat();
    Clock::time_point due;
    bool backlog = false;  // statements wait with every connection open and taken
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      assignLocked(running, toClose);
      backlog = queue_.size() > static_cast<std::size_t>(freshWanted_) && maxOpen_ > 0 &&
                static_cast<int>(running.size()) >= maxOpen_;
      due = reapLocked(toClose);
      // Statements wait for connections expected back: if none is back by then,
      // connections are opened for them.
      due = std::min(due, handOverDue_);
      pipelined_ = 0;
      for (const auto& conn : running) {
        if (conn->jobs.size() > 1) pipelined_ += static_cast<int>(conn->jobs.size()) - 1;
      }
      // A submit wakes the poll only if it could be placed now: if statements are
      // left waiting, it could not, and a result, an opened connection or a
      // setting wakes the poll anyway. Set under the lock that guards the queue.
      ioAsleep_.store(queue_.size() == static_cast<std::size_t>(freshWanted_));
    }
    toClose.clear();  // PQfinish writes to the socket: outside the lock
    ioRerun_ = false;
    for (auto& slot : running) {
      if (slot && slot->unsent > 0) sendUnsent(slot);
    }
    std::erase(running, nullptr);

    // Sending may have freed a connection or sent statements back: place them first.
    int timeout = ioRerun_ ? 0 : -1;
    for (const auto& conn : running) {
      watch(*conn);
      if (!conn->watched) timeout = 0;  // progress() concludes it below
    }
    if (timeout != 0 && due != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    if (timeout != 0 && backlog) {
      // Nothing can be placed before answers come: let several of them come.
      if (const auto gather = gatherTime(running); gather > Clock::duration::zero()) {
        std::this_thread::sleep_for(gather);
        timeout = 0;
      }
    }
    const auto events = poller_->wait(timeout);
    ioAsleep_.store(false);
    for (const epoll_event& ev : events) {
      if (ev.data.ptr == nullptr) {
        waker_->drain();
        continue;
      }
      // Each connection comes once per wait; only its own progress can end it.
      auto slot = std::find_if(running.begin(), running.end(), [&](const auto& c) { return c.get() == ev.data.ptr; });
      if (slot != running.end()) {
        progressConn(*slot);
      } else {
        readFree(ev.data.ptr);
      }
    }
    for (auto& slot : running) {
      if (slot && !slot->watched) progressConn(slot);
    }
    std::erase(running, nullptr);
  }

  // Closing: nothing more runs, and what is submitted from now on fails at once.
  std::vector<std::unique_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& job : queue_) left.push_back(std::move(job));
    queue_.clear();
    for (auto& conn : free_) toClose.push_back(std::move(conn));
    free_.clear();
    roomCv_.notify_all();
  }
  for (auto& conn : running) {
    for (auto& job : conn->jobs) left.push_back(std::move(job));
    toClose.push_back(std::move(conn));
  }
  toClose.clear();
  ioBeat_.stop();
  for (auto& job : left) failClosed(*job);
}

void Pool::readFree(const void* tag) {
  std::unique_ptr<Conn> conn;
  std::uint64_t trims = 0;
  {
    // Compared, not followed: another thread may have closed it since the wait.
    std::lock_guard lock(mu_);
    auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& c) { return c.get() == tag; });
    if (it == free_.end()) return;
    conn = std::move(*it);
    free_.erase(it);
    trims = trims_;
  }
  // With nothing in flight the server speaks only to end the session (after a
  // notice, say, for an administrator's termination): read it, so that the next
  // statement does not meet a dead connection.
  std::vector<StatementOutcome> none;
  conn->pg->progress(none);
  if (conn->pg->broken()) {
    poller_->remove(conn->pollFd.get());
    {
      std::lock_guard lock(mu_);
      --open_;
      ++closedTotal_;
      maybeOpenForWaitersLocked();
    }
    ioRerun_ = true;
    return;  // closed here, outside the lock (PQfinish writes to the socket)
  }
  std::vector<std::unique_ptr<Conn>> toClose;
  std::lock_guard lock(mu_);
  // Back in its place: the free list is in the order the connections were freed.
  auto at = std::upper_bound(free_.begin(), free_.end(), conn->freedAt,
                             [](Clock::time_point t, const auto& c) { return t < c->freedAt; });
  free_.insert(at, std::move(conn));
  // A limit lowered meanwhile did not see this one.
  if (trims_ != trims) trimIdleLocked(toClose);
}

bool Pool::alive(std::chrono::milliseconds timeout) {
  const std::uint64_t seen = ioBeat_.count();
  forceWakeIo();
  return ioBeat_.waitPast(seen, timeout);
}

// --- settings and figures ---

void Pool::setMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxOpen_ = n;
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    trimIdleLocked(toClose);
    maybeOpenForWaitersLocked();
  }
  forceWakeIo();
}

void Pool::setMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = (maxOpen_ > 0 && n > maxOpen_) ? maxOpen_ : n;
    trimIdleLocked(toClose);
  }
  forceWakeIo();
}

void Pool::setIdleGrace(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    idleGrace_ = grace;
  }
  forceWakeIo();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(free_.size());
  s.inUse = open_ - s.idle;
  s.waiting = static_cast<int>(queue_.size());
  s.pipelined = pipelined_;
  s.opening = pendingOpens_;
  s.openedTotal = openedTotal_;
  s.closedTotal = closedTotal_;
  return s;
}

util::Error Pool::lastConnectError() const {
  std::lock_guard lock(mu_);
  return connectError_;
}

}  // namespace db
