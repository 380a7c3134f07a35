#pragma once
// Follows every received report from its receipt to its end (every statement's
// outcome known, or dropped undecoded), counts how each kind ended, and holds the
// intake back while the reports held in memory pass a byte budget. Safe for
// concurrent use; the counting takes no lock, only waits do.
//
// Budget: while the reports in flight cost more than the budget, receive() waits,
// so a database that stops answering makes the subscription's delivery wait and
// the NATS client's pending limits drop the excess, instead of the process
// growing without bound. A report is always let in when nothing else is in
// flight, however large. Outside the budget, each with a bound of its own: the
// messages pending in the NATS client (every byte of them counted there), and
// the reports the handler tasks are decoding or encoding.
//
// Once received, a report keeps only its payload and its task: the NATS
// client frees the rest of the message (subject, reply, headers) as the
// delivery callback returns, so the budget charges the payload and the
// overhead below.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "api/report_kind.h"
#include "util/histogram.h"

namespace api {

class ReportLedger {
 public:
  using Clock = std::chrono::steady_clock;
  enum class End { Applied, Failed, Undecodable };

  // One report in flight. Copyable, so that it can ride in a completion; exactly
  // one copy must end() it, exactly once.
  class Ticket {
   public:
    void end(End how) const { ledger_->finish(*this, how); }
    ReportKind kind() const { return kind_; }

   private:
    friend class ReportLedger;
    Ticket(ReportLedger* ledger, ReportKind kind, std::size_t cost, Clock::time_point received)
        : ledger_(ledger), kind_(kind), cost_(cost), received_(received) {}
    ReportLedger* ledger_;
    ReportKind kind_;
    std::size_t cost_;
    Clock::time_point received_;
  };

  // Absorbs a burst of a million check-ins whole.
  static constexpr std::size_t kDefaultBudget = std::size_t{256} << 20;
  // What a queued report costs beyond its payload's length: its task (the
  // callable's heap block and its queue slot, 128 bytes) and the payload's heap
  // block header and rounding (up to 24). Once decoded, a report waits as
  // statements in the pool, whose queue has bounds of its own.
  static constexpr std::size_t kOverheadBytes = 152;

  explicit ReportLedger(std::size_t budgetBytes = kDefaultBudget) : budget_(budgetBytes) {}
  ReportLedger(const ReportLedger&) = delete;
  ReportLedger& operator=(const ReportLedger&) = delete;

  // A message whose reply field names no kind.
  void ignored() { ignored_.fetch_add(1, std::memory_order_relaxed); }

  // Counts a received report and charges its cost; first waits while its cost
  // would pass the budget and other reports are in flight.
  Ticket receive(ReportKind kind, std::size_t payloadBytes);
  // True when receive() would not wait for such a report. Exact for the thread
  // that receives, as long as no other thread receives meanwhile: ending a
  // report only makes room.
  bool hasRoomFor(std::size_t payloadBytes) const { return roomFor(payloadBytes + kOverheadBytes); }

  struct KindCounts {
    std::uint64_t received = 0;
    std::uint64_t undecodable = 0;
    std::uint64_t applied = 0;
    std::uint64_t failed = 0;
  };
  struct Snapshot {
    std::array<KindCounts, kReportKinds> kinds;
    std::uint64_t ignored = 0;
    std::int64_t inFlight = 0;
    std::size_t inFlightBytes = 0;
    std::uint64_t heldBack = 0;  // receipts that waited for the budget
  };
  Snapshot snapshot() const;

  std::int64_t inFlight() const { return inFlight_.load(); }

  // Receipt to the last statement's outcome, of the reports that were applied or failed.
  const util::Histogram& durations(ReportKind kind) const { return durations_[static_cast<std::size_t>(kind)]; }

  // Waits until nothing is in flight or the deadline passes; true when drained.
  bool waitDrained(Clock::time_point deadline);

 private:
  struct alignas(64) Counters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> undecodable{0};
    std::atomic<std::uint64_t> applied{0};
    std::atomic<std::uint64_t> failed{0};
  };

  void finish(const Ticket& ticket, End how);
  bool roomFor(std::size_t cost) const { return inFlightBytes_.load() + cost <= budget_ || inFlight_.load() == 0; }

  const std::size_t budget_;
  std::array<Counters, kReportKinds> counters_;
  std::array<util::Histogram, kReportKinds> durations_;
  std::atomic<std::uint64_t> ignored_{0};
  std::atomic<std::uint64_t> heldBack_{0};
  std::atomic<std::int64_t> inFlight_{0};
  std::atomic<std::size_t> inFlightBytes_{0};

  // Waits only: finish() takes the mutex just when somebody waits.
  std::atomic<int> waiters_{0};       // receive() waiting for room
  std::atomic<int> drainWaiters_{0};  // waitDrained()
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace api
