#include "db/hold_rule.h"

#include <algorithm>

namespace db {

namespace {

// After the n-th failure in a row (from 1): 250 ms, doubling up to 2 s.
std::chrono::steady_clock::duration delayAfter(int n) {
  const int doublings = std::min(n - 1, 8);
  return std::min<std::chrono::steady_clock::duration>(AttemptPacer::kFirstDelay * (1 << doublings),
                                                      AttemptPacer::kLongestDelay);
}

}  // namespace

void AttemptPacer::failed(Clock::time_point now) {
  // Begun in parallel before the last failure, it says nothing new about the server.
  if (failures_ > 0 && now < next_) return;
  ++failures_;
  next_ = now + delayAfter(failures_);
}

void AttemptPacer::succeeded() {
  failures_ = 0;
  next_ = {};
}

void HoldRule::setHoldFor(Clock::duration wait) {
  holdFor_ = std::clamp<Clock::duration>(wait, Clock::duration::zero(), kLongestHold);
}

int HoldRule::attemptsAllowed(TimePoint now, int pending, int established) const {
  if (!paced(established)) return INT_MAX;
  return pending == 0 && now >= pacer_.next() ? 1 : 0;
}

HoldRule::TimePoint HoldRule::nextAttempt(int established) const {
  return paced(established) ? pacer_.next() : TimePoint::max();
}

void HoldRule::attemptFailed(TimePoint now, const util::Error& error, int established) {
  pacer_.failed(now);
  lastFailed_ = true;
  lastError_ = error;
  if (established == 0) {
    if (reachable_) beginOutage(now, error);
    return;
  }
  if (reachable_ && !refusalPending_ && !refusalTold_) {
    refusalPending_ = true;
    refusedAt_ = now;
    refusedError_ = error;
  }
}

void HoldRule::attemptSucceeded(TimePoint now) {
  pacer_.succeeded();
  lastFailed_ = false;
  lastError_ = util::Error();
  refusalPending_ = false;
  refusalTold_ = false;
  if (reachable_) return;
  reachable_ = true;
  const Clock::duration outage = now - outageSince_;
  outageTime_ += outage;
  PoolEvent e;
  e.kind = PoolEvent::Kind::Reachable;
  e.outage = outage;
  e.held = held_;
  events_.push_back(std::move(e));
}

bool HoldRule::look(TimePoint now, int established) {
  if (lastFailed_ && established == 0 && reachable_) {
    beginOutage(now, lastError_);
    return true;
  }
  if (refusalPending_ && now >= refusedAt_ + kConfirmRefusal) {
    refusalPending_ = false;
    if (established > 0 && reachable_) {
      refusalTold_ = true;
      PoolEvent e;
      e.kind = PoolEvent::Kind::Refused;
      e.error = refusedError_;
      e.open = established;
      events_.push_back(std::move(e));
    }
  }
  return false;
}

HoldRule::TimePoint HoldRule::nextLook() const {
  return refusalPending_ ? refusedAt_ + kConfirmRefusal : TimePoint::max();
}

void HoldRule::beginOutage(TimePoint now, const util::Error& error) {
  reachable_ = false;
  outageSince_ = now;
  ++outages_;
  refusalPending_ = false;
  refusalTold_ = false;
  PoolEvent e;
  e.kind = PoolEvent::Kind::Unreachable;
  e.error = error;
  events_.push_back(std::move(e));
}

bool HoldRule::hold(StatementHold& s, TimePoint now, const util::Error& why) {
  if (!s.held()) {
    s.since = now;
    ++held_;
  }
  if (why) s.error = why;
  return now < deadline(s);
}

bool HoldRule::holdSince(StatementHold& s, TimePoint since, TimePoint now, const util::Error& why) {
  if (!s.held()) {
    s.since = std::min(std::max(since, outageSince_), now);
    ++held_;
  }
  if (why) s.error = why;
  return now < deadline(s);
}

void HoldRule::ranAgain(StatementHold& s, TimePoint now) {
  if (++s.rounds < 2) return;
  s.restUntil = now + delayAfter(s.rounds - 1);
  nextRestEnd_ = std::min(nextRestEnd_, s.restUntil);
}

void HoldRule::release(StatementHold& s) {
  if (!s.held()) return;
  s = StatementHold();
  --held_;
}

void HoldRule::noteWaiting(const StatementHold& s) {
  if (s.held()) nextExpiry_ = std::min(nextExpiry_, deadline(s));
}

std::vector<PoolEvent> HoldRule::takeEvents() {
  std::vector<PoolEvent> out;
  out.swap(events_);
  return out;
}

HoldRule::Figures HoldRule::figures(TimePoint now) const {
  Figures f;
  f.reachable = reachable_;
  f.held = held_;
  f.outages = outages_;
  f.unreachableFor = reachable_ ? Clock::duration::zero() : now - outageSince_;
  f.outageTime = outageTime_ + f.unreachableFor;
  return f;
}

}  // namespace db
