#include "api/report_ledger.h"

namespace api {

ReportLedger::Ticket ReportLedger::receive(ReportKind kind, std::size_t payloadBytes) {
  const Clock::time_point now = Clock::now();
  const std::size_t cost = payloadBytes + kOverheadBytes;
  // Counted only once let in: while it waits, the message is still the NATS
  // client's pending one, and is not counted twice.
  if (!roomFor(cost)) {
    heldBack_.fetch_add(1, std::memory_order_relaxed);
    waiters_.fetch_add(1);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return roomFor(cost); });
    }
    waiters_.fetch_sub(1);
  }
  counters_[static_cast<std::size_t>(kind)].received.fetch_add(1, std::memory_order_relaxed);
  inFlightBytes_.fetch_add(cost);
  inFlight_.fetch_add(1);
  return Ticket(this, kind, cost, now);
}

void ReportLedger::finish(const Ticket& ticket, End how) {
  Counters& c = counters_[static_cast<std::size_t>(ticket.kind_)];
  switch (how) {
    case End::Applied:
      c.applied.fetch_add(1, std::memory_order_release);
      break;
    case End::Failed:
      c.failed.fetch_add(1, std::memory_order_release);
      break;
    case End::Undecodable:
      c.undecodable.fetch_add(1, std::memory_order_release);
      break;
  }
  if (how != End::Undecodable) {
    durations_[static_cast<std::size_t>(ticket.kind_)].observe(Clock::now() - ticket.received_);
  }
  inFlightBytes_.fetch_sub(ticket.cost_);
  const bool last = inFlight_.fetch_sub(1) == 1;
  // Sequentially consistent with the waiter's increment: either it sees the
  // change, or this sees it and wakes it under the mutex. A drain waiter only
  // cares for the last one: waking it for each would cost a stop under a
  // backlog a context switch per report.
  if (waiters_.load() > 0 || (last && drainWaiters_.load() > 0)) {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
}

ReportLedger::Snapshot ReportLedger::snapshot() const {
  Snapshot s;
  for (std::size_t i = 0; i < kReportKinds; ++i) {
    // Ends before receipts: a report's receipt happens before its end, so a
    // snapshot never shows more ended than received.
    s.kinds[i].undecodable = counters_[i].undecodable.load(std::memory_order_acquire);
    s.kinds[i].applied = counters_[i].applied.load(std::memory_order_acquire);
    s.kinds[i].failed = counters_[i].failed.load(std::memory_order_acquire);
    s.kinds[i].received = counters_[i].received.load(std::memory_order_relaxed);
  }
  s.ignored = ignored_.load(std::memory_order_relaxed);
  s.inFlight = inFlight_.load();
  s.inFlightBytes = inFlightBytes_.load();
  s.heldBack = heldBack_.load(std::memory_order_relaxed);
  return s;
}

bool ReportLedger::waitDrained(Clock::time_point deadline) {
  drainWaiters_.fetch_add(1);
  bool drained;
  {
    std::unique_lock lock(mutex_);
    drained = changed_.wait_until(lock, deadline, [this] { return inFlight_.load() == 0; });
  }
  drainWaiters_.fetch_sub(1);
  return drained;
}

}  // namespace api
