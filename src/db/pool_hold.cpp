// The pool's side of the hold rule (hold_rule.h): which statements wait instead
// of failing while the database cannot be reached or refuses new connections,
// and when their wait ends.

#include <algorithm>
#include <climits>

#include "db/pool.h"
#include "db/pool_parts.h"

namespace db {

namespace {

using pool_detail::Clock;

}  // namespace

void Pool::setHoldFor(std::chrono::steady_clock::duration wait) {
  {
    std::lock_guard lock(mu_);
    hold_.setHoldFor(wait);
  }
  forceWakeIo();
}

void Pool::setObserver(Observer observer) {
  std::lock_guard lock(observerMu_);
  observer_ = std::move(observer);
}

void Pool::holdIfUnreachableLocked(Job& job, Clock::time_point now) {
  // Held before: its deadline stands. One that waited behind its order key
  // counts its wait from its submission, so that an agent's reports do not
  // fail one db_wait after another.
  if (!job.hold.held() && hold_.holding() && !hold_.reachable()) {
    hold_.holdSince(job.hold, job.submittedAt, now, connectError_);
  }
  hold_.noteWaiting(job.hold);
}

bool Pool::runAgain(Job& job, const StatementOutcome& outcome) {
  if (outcome.retry && job.attempts < 3) return true;
  if (outcome.result) return false;
  std::lock_guard lock(mu_);
  if (!hold_.holding()) return false;
  // Past its wait it fails with this error; otherwise it begins a new round of
  // attempts, on any connection (the ones it broke on are gone).
  const auto now = Clock::now();
  if (!hold_.hold(job.hold, now, outcome.result.error())) return false;
  hold_.ranAgain(job.hold, now);
  job.attempts = 0;
  return true;
}

void Pool::runAgainOrEnd(std::unique_ptr<Job> job, const StatementOutcome& outcome,
                         std::vector<std::unique_ptr<Job>>& again,
                         std::vector<std::pair<std::unique_ptr<Job>, Outcome>>& done) {
  // A shared statement goes back member by member: each has its attempts and
  // its hold of its own, and may share another statement next time.
  std::vector<std::unique_ptr<Job>> ones;
  ones.push_back(std::move(job));
  for (auto& one : membersOf(std::move(ones))) {
    if (runAgain(*one, outcome)) {
      again.push_back(std::move(one));
    } else {
      done.emplace_back(std::move(one), outcome.result);
    }
  }
}

std::unique_ptr<Pool::Job> Pool::afterFailedAttemptLocked(const util::Error& error) {
  const auto now = Clock::now();
  const int established = open_ - pendingOpens_;
  hold_.attemptFailed(now, error, established);
  if (hold_.attemptsAllowed(now, 0, established) != INT_MAX) {
    // Paced from now on: the attempts asked for and not yet begun are not made.
    open_ -= openRequests_;
    pendingOpens_ -= openRequests_;
    openRequests_ = 0;
  }
  if (established > 0) {
    // The open connections run the waiting statements; only one on its last
    // attempt needed this one.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& job) { return job->onLastAttempt(); });
    if (it == queue_.end()) return nullptr;
    if (hold_.holding() && hold_.hold((*it)->hold, now, error)) {
      (*it)->attempts = 0;  // now any open connection may take it
      --freshWanted_;
      hold_.noteWaiting((*it)->hold);
      return nullptr;
    }
    std::unique_ptr<Job> job = std::move(*it);
    queue_.erase(it);
    --freshWanted_;
    return job;
  }
  if (hold_.holding()) {
    // Every waiting statement is held; the ones whose wait is over fail at the I/O thread's next pass.
    for (auto& job : queue_) {
      hold_.hold(job->hold, now, error);
      hold_.noteWaiting(job->hold);
    }
    return nullptr;
  }
  if (queue_.empty()) return nullptr;
  std::unique_ptr<Job> job = std::move(queue_.front());
  queue_.pop_front();
  if (job->onLastAttempt()) --freshWanted_;
  return job;
}

void Pool::afterOpenedLocked() { hold_.attemptSucceeded(Clock::now()); }

int Pool::attemptsAllowedLocked() const {
  return hold_.attemptsAllowed(Clock::now(), pendingOpens_, open_ - pendingOpens_);
}

void Pool::holdPassLocked(std::vector<std::unique_ptr<Job>>& expired) {
  const auto now = Clock::now();
  if (hold_.look(now, open_ - pendingOpens_) && hold_.holding()) {
    for (auto& job : queue_) holdIfUnreachableLocked(*job, now);
  }
  ioEvents_ = hold_.hasEvents();
  if (now >= hold_.nextRestEnd()) {
    // Rested: back to the front, where they left it.
    auto next = Clock::time_point::max();
    std::vector<std::unique_ptr<Job>> back;
    for (auto it = resting_.begin(); it != resting_.end();) {
      if (hold_.resting((*it)->hold, now)) {
        next = std::min(next, (*it)->hold.restUntil);
        ++it;
        continue;
      }
      back.push_back(std::move(*it));
      it = resting_.erase(it);
    }
    hold_.setNextRestEnd(next);
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      (*it)->queuedAt = now;
      hold_.noteWaiting((*it)->hold);
      queue_.push_front(std::move(*it));
    }
  }
  if (now < hold_.nextExpiry()) return;
  // Recounted from what still waits; those in flight are judged by their outcome.
  auto next = Clock::time_point::max();
  auto expire = [&](std::deque<std::unique_ptr<Job>>& jobs, bool queued) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      Job& job = **it;
      if (job.hold.held() && hold_.deadline(job.hold) <= now) {
        if (queued && job.onLastAttempt()) --freshWanted_;
        expired.push_back(std::move(*it));
        it = jobs.erase(it);
        continue;
      }
      if (job.hold.held()) next = std::min(next, hold_.deadline(job.hold));
      ++it;
    }
  };
  expire(queue_, true);
  expire(resting_, false);
  hold_.setNextExpiry(next);
}

bool Pool::setAsideLocked(std::unique_ptr<Job>& job, Clock::time_point now) {
  if (!hold_.resting(job->hold, now)) return false;
  hold_.noteWaiting(job->hold);
  resting_.push_back(std::move(job));
  return true;
}

void Pool::takeRestingLocked(std::vector<std::unique_ptr<Job>>& out) {
  for (auto& job : resting_) out.push_back(std::move(job));
  resting_.clear();
}

Clock::time_point Pool::holdDueLocked() const {
  auto due = std::min({hold_.nextExpiry(), hold_.nextLook(), hold_.nextRestEnd()});
  // A paced attempt that the waiting statements need.
  if (static_cast<int>(queue_.size()) > 0 && pendingOpens_ == 0) {
    due = std::min(due, hold_.nextAttempt(open_ - pendingOpens_));
  }
  return due;
}

void Pool::failExpired(std::vector<std::unique_ptr<Job>> expired) {
  if (ioEvents_) deliverEvents();
  ioEvents_ = false;
  if (expired.empty()) return;
  util::Error latest;
  {
    std::lock_guard lock(mu_);
    latest = connectError_;
  }
  for (auto& job : expired) {
    // The error that kept it waiting last: the failing attempts', or its connection's.
    const util::Error why = latest ? latest : job->hold.error;
    advance(std::move(job), why);
  }
}

void Pool::deliverEvents() {
  std::lock_guard told(observerMu_);
  std::vector<Event> events;
  {
    std::lock_guard lock(mu_);
    events = hold_.takeEvents();
  }
  if (!observer_) return;
  for (const Event& e : events) observer_(e);
}

}  // namespace db
