// The pool's I/O thread: sends what is assigned, reads the answers, and settles
// each connection's statements.

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "db/poller.h"
#include "db/pool.h"
#include "db/pool_parts.h"
#include "db/waker.h"
#include "util/thread_name.h"

namespace db {

namespace {

using pool_detail::Clock;

}  // namespace

void Pool::sendUnsent(std::unique_ptr<Conn>& slot) {
  Conn& conn = *slot;
  const bool corked = conn.unsent > 1 && conn.pg->setCorked(true);
  // A broken connection takes no more: what is left goes back unattempted.
  while (conn.unsent > 0 && !conn.pg->broken()) {
    const std::size_t index = conn.jobs.size() - conn.unsent;
    Job& job = *conn.jobs[index];
    if (job.isGroup() && job.statements.empty()) buildGroup(job);  // here, outside the pool's mutex
    const Job::Prepared& s = job.statements[job.next];
    // Otherwise held until the statements before it are answered (see canSendNow).
    if (!s.invalid && !conn.pg->canSendNow(s.sql, s.params)) break;
    --conn.unsent;
    std::optional<StatementOutcome> outcome;
    if (s.invalid) {
      outcome = StatementOutcome{s.invalid, false, true};  // fails in its turn, unsent
    } else {
      outcome = sendJob(conn, job);
    }
    if (outcome) endUnsent(conn, index, std::move(*outcome));
  }
  if (corked) conn.pg->setCorked(false);
  afterSends(slot);
}

std::optional<StatementOutcome> Pool::sendJob(Conn& conn, Job& job) {
  ++job.attempts;
  for (auto& member : job.members) ++member->attempts;  // they go back one by one
  job.sentAt = Clock::now();
  const Job::Prepared& s = job.statements[job.next];
  return conn.pg->send(s.sql, s.params);
}

void Pool::afterSends(std::unique_ptr<Conn>& slot) {
  Conn& conn = *slot;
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

void Pool::endUnsent(Conn& conn, std::size_t index, StatementOutcome outcome) {
  std::unique_ptr<Job> unsentJob = std::move(conn.jobs[index]);
  conn.jobs.erase(conn.jobs.begin() + static_cast<std::ptrdiff_t>(index));
  std::vector<std::unique_ptr<Job>> again;
  std::vector<std::pair<std::unique_ptr<Job>, Outcome>> done;
  if (outcome.retry) {
    runAgainOrEnd(std::move(unsentJob), outcome, again, done);
  } else {
    done.emplace_back(std::move(unsentJob), std::move(outcome.result));
  }
  for (auto& [ended, result] : done) advance(std::move(ended), result);
  requeueFront(std::move(again));
}

// At a steady moderate rate the statements of one batch (one read of the NATS
// link, say) find the I/O thread asleep and a connection free. Waking the I/O
// thread just to send them costs a wake-up per batch, as dear as the rest of
// the batch's work on a virtual machine; the batch's own thread sends them
// instead, and the answer wakes the I/O thread, which finds the connection
// here. Only the plain case: the database reachable, nothing being cancelled,
// nothing waiting for a new connection, and a front statement that is neither
// held nor on its last attempt. Anything else is left to the I/O thread.
bool Pool::sendForIoLocked() {
  if (stopping_ || closed_ || holding_.load() || freshWanted_ > 0 || !hold_.reachable() || queue_.empty() ||
      free_.empty()) {
    return false;
  }
  const Job& front = *queue_.front();
  const Conn& free = *free_.front();
  if (front.hold.held() || front.onLastAttempt() || front.statements[front.next].invalid || !free.watched ||
      free.watchingWrite || free.pg->broken()) {
    return false;
  }
  // The connection first, as the I/O thread takes them: a group is sized by
  // the connections left free.
  std::unique_ptr<Conn> conn = takeFreeLocked(false);
  auto it = queue_.begin();
  std::unique_ptr<Job> job = takeForSendLocked(it);
  if (job->isGroup()) buildGroup(*job);
  conn->frontSince = Clock::now();
  conn->jobs.push_back(std::move(job));
  conn->sendOutcome = sendJob(*conn, *conn->jobs.back());
  const bool plain = !conn->sendOutcome && !conn->pg->wantsWrite() && !conn->pg->hasOutcomes() && !conn->pg->broken();
  conn->takeUp = !plain;
  adopted_.push_back(std::move(conn));
  return plain && queue_.size() == static_cast<std::size_t>(freshWanted_);
}

void Pool::takeUp(std::unique_ptr<Conn>& slot) {
  Conn& conn = *slot;
  conn.takeUp = false;
  if (conn.sendOutcome) {
    StatementOutcome outcome = std::move(*conn.sendOutcome);
    conn.sendOutcome.reset();
    endUnsent(conn, 0, std::move(outcome));
  }
  afterSends(slot);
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
    if (!pool_detail::isEmptyStatement(job->statements[job->next].sql)) {
      statementDurations_.observe(answeredAt - job->sentAt);
      rowsPerStatement_.observe(job->isGroup() ? job->members.size() : 1);
    }
    if (!outcome.keep) lost = true;
    if (outcome.retry || (outcome.lost && !outcome.result)) {
      runAgainOrEnd(std::move(job), outcome, again, done);
    } else if (job->isGroup() && !outcome.result && !outcome.sqlState.empty()) {
      rerunRefused(*job, outcome.sqlState, again);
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
  std::vector<std::unique_ptr<Job>> expired;  // held, and their wait is over
  poller_->add(waker_->fd(), nullptr, false);
  for (;;) {
    ioBeat_.beat();
    Clock::time_point due;
    bool backlog = false;  // statements wait with every connection open and taken
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      for (auto& conn : adopted_) running.push_back(std::move(conn));
      adopted_.clear();
      holdPassLocked(expired);
      assignLocked(running, toClose);
      backlog = queue_.size() > static_cast<std::size_t>(freshWanted_) && maxOpen_ > 0 &&
                static_cast<int>(running.size()) >= maxOpen_;
      due = reapLocked(toClose);
      // Statements wait for connections expected back: if none is back by then,
      // connections are opened for them.
      due = std::min(due, handOverDue_);
      due = std::min(due, holdDueLocked());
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
    // Before the sends: what the expired jobs make ready (a job's next
    // statement, the next job of its order key) asks for another pass.
    failExpired(std::move(expired));
    expired.clear();
    for (auto& slot : running) {
      if (slot && slot->takeUp) takeUp(slot);
    }
    const bool holding = holding_.load();
    for (auto& slot : running) {
      if (slot && slot->unsent > 0 && !holding) sendUnsent(slot);
    }
    std::erase(running, nullptr);
    if (holding) cancelFronts(running);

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
    takeRestingLocked(left);
    for (auto& job : orders_.takeAll()) left.push_back(std::move(job));
    for (auto& conn : free_) toClose.push_back(std::move(conn));
    free_.clear();
    for (auto& conn : adopted_) running.push_back(std::move(conn));
    adopted_.clear();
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
  std::unique_ptr<Conn> ended;  // closed last, outside the lock (PQfinish writes to the socket)
  {
    // Compared, not followed: another thread may have closed it since the wait.
    // The read does not block, so it is done under the lock that keeps those
    // threads from closing it meanwhile.
    std::lock_guard lock(mu_);
    auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& c) { return c.get() == tag; });
    if (it == free_.end()) return;
    // With nothing in flight the server speaks only to end the session (after a
    // notice, say, for an administrator's termination): read it, so that the next
    // statement does not meet a dead connection.
    std::vector<StatementOutcome> none;
    (*it)->pg->progress(none);
    if (!(*it)->pg->broken()) return;
    poller_->remove((*it)->pollFd.get());
    ended = std::move(*it);
    free_.erase(it);
    --open_;
    ++closedTotal_;
    maybeOpenForWaitersLocked();
  }
  ioRerun_ = true;
}

}  // namespace db
