// The pool's connections: which statement goes where, and when connections are
// opened, reaped and trimmed.

#include <algorithm>

#include "db/pool.h"
#include "db/pool_parts.h"
#include "util/thread_name.h"

namespace db {

namespace {

using pool_detail::Clock;

// Statements waiting for a connection for each one being opened: few enough that
// a backlog opens every connection allowed at once, enough that a handful of
// statements arriving together at a moderate rate open one, not one each.
constexpr int kWaitersPerOpening = 8;

}  // namespace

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

Pool::Conn* Pool::pipelineTarget(std::vector<std::unique_ptr<Conn>>& running, Clock::time_point now,
                                 std::size_t depth) {
  Conn* best = nullptr;
  for (auto& conn : running) {
    if (!conn || conn->takeUp || conn->jobs.size() >= depth || now - conn->frontSince >= kPipelineWindow) continue;
    if (conn->unsent == 0 && conn->jobs.size() > depth / 2) continue;  // refilled later, in one go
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
      target = pipelineTarget(running, now, groupable(**it) ? kGroupPipelineDepth : kPipelineDepth);
    }
    if (target == nullptr) break;  // no free connection, none to queue behind
    target->jobs.push_back(takeForSendLocked(it));
    ++target->unsent;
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
  wanted = std::min(wanted, attemptsAllowedLocked());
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
    auto opened = settings_->keywords ? PgConnection::open(*settings_->keywords, settings_->notices)
                                      : util::Result<std::unique_ptr<PgConnection>>(settings_->keywords.error());
    std::unique_ptr<Conn> conn;
    if (opened) {
      conn = std::make_unique<Conn>();
      conn->pg = std::move(*opened);
      // Watched from the start, so that one the server ends before its first
      // statement is closed too. Registered before it is free: once free, another
      // thread may close it.
      watch(*conn);
    }
    lock.lock();
    --pendingOpens_;
    connectError_ = opened ? util::Error() : opened.error();
    if (opened) {
      ++openedTotal_;
      conn->freedAt = Clock::now();
      free_.push_back(std::move(conn));
      afterOpenedLocked();
      lock.unlock();
      deliverEvents();
      forceWakeIo();
      lock.lock();
      continue;
    }
    --open_;
    // Made for the statement waiting longest, which fails with its error, unless
    // the hold rule keeps it waiting.
    std::unique_ptr<Job> job = afterFailedAttemptLocked(opened.error());
    maybeOpenForWaitersLocked();
    lock.unlock();
    deliverEvents();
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
  while (!free_.empty() && static_cast<int>(free_.size()) > std::max(maxIdle_, 0)) {
    toClose.push_back(std::move(free_.front()));
    free_.pop_front();
    --open_;
    ++closedTotal_;
  }
}

}  // namespace db
