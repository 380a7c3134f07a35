/*
 * Follows reports through the ledger: receive() admits one and returns a ticket, and the ticket's
 * end() files it under one outcome and gives its bytes back. Snapshots taken between the two show
 * what is in flight. The other tests cover waiting for the ledger to drain, holding back receipt
 * when the byte budget is spent, and exact totals when many threads report at once.
 */
#include "api/report_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;
using End = ReportLedger::End;

TEST(ReportLedger, EveryReceivedReportEndsInExactlyOneCountOfItsKind) {
  ReportLedger ledger;
  ledger.ignored();
  ledger.receive(ReportKind::Hello, 10).end(End::Applied);
  ledger.receive(ReportKind::Hello, 10).end(End::Failed);
  ledger.receive(ReportKind::WMI, 10).end(End::Undecodable);
  // Kept open so that the snapshot has exactly one report in flight.
  const ReportLedger::Ticket open = ledger.receive(ReportKind::Disks, 1000);

  ReportLedger::Snapshot s = ledger.snapshot();
  const auto& hello = s.kinds[static_cast<std::size_t>(ReportKind::Hello)];
  const auto& wmi = s.kinds[static_cast<std::size_t>(ReportKind::WMI)];
  const auto& disks = s.kinds[static_cast<std::size_t>(ReportKind::Disks)];
  EXPECT_EQ(s.ignored, 1u);
  EXPECT_EQ(hello.received, 2u);
  EXPECT_EQ(hello.applied, 1u);
  EXPECT_EQ(hello.failed, 1u);
  EXPECT_EQ(wmi.undecodable, 1u);
  EXPECT_EQ(disks.received, 1u);
  EXPECT_EQ(s.inFlight, 1);
  // The bytes of the three ended reports are gone; what remains is 1000 plus the overhead of one
  // report.
  EXPECT_EQ(s.inFlightBytes, 1000 + ReportLedger::kOverheadBytes);
  // Only applied and failed reports have a duration.
  EXPECT_EQ(ledger.durations(ReportKind::Hello).snapshot().count, 2u);
  EXPECT_EQ(ledger.durations(ReportKind::WMI).snapshot().count, 0u);

  open.end(End::Applied);
  s = ledger.snapshot();
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(s.inFlightBytes, 0u);
}

TEST(ReportLedger, WaitDrainedReturnsWhenTheLastReportEndsOrAtTheDeadline) {
  ReportLedger ledger;
  // With nothing in flight, a deadline that is already due still gives true.
  EXPECT_TRUE(ledger.waitDrained(ReportLedger::Clock::now()));

  const ReportLedger::Ticket t = ledger.receive(ReportKind::Hello, 1);
  EXPECT_FALSE(ledger.waitDrained(ReportLedger::Clock::now() + 20ms));

  // Ends the report after about 50 ms, far inside the 10 s allowed below, so true means the wait
  // saw it end. The thread is declared after t and ledger and is therefore joined before they go.
  std::jthread ender([&] {
    std::this_thread::sleep_for(50ms);
    t.end(End::Applied);
  });
  EXPECT_TRUE(ledger.waitDrained(ReportLedger::Clock::now() + 10s));
}

TEST(ReportLedger, ReceiptWaitsWhileTheBudgetIsSpentButNeverWhenAlone) {
  ReportLedger ledger(1000);
  // Alone, a report larger than the whole budget is let in.
  const ReportLedger::Ticket big = ledger.receive(ReportKind::WinSvc, 5000);

  std::atomic<bool> admitted{false};
  std::jthread second([&] {
    ledger.receive(ReportKind::Hello, 10).end(End::Applied);
    admitted = true;
  });
  std::this_thread::sleep_for(50ms);
  // Must not be fatal: returning here would skip big.end(), and joining second would then wait on
  // a thread still held in receive().
  EXPECT_FALSE(admitted.load());
  big.end(End::Applied);
  second.join();
  EXPECT_TRUE(admitted.load());
  // Only the second receipt had to wait; the big one was alone and went straight in.
  EXPECT_EQ(ledger.snapshot().heldBack, 1u);
  EXPECT_EQ(ledger.snapshot().inFlightBytes, 0u);
}

TEST(ReportLedger, CountsStayExactUnderConcurrentUse) {
  ReportLedger ledger;
  constexpr int kThreads = 8;
  constexpr int kEach = 10'000;
  {
    // Leaving this scope joins all the threads, so the snapshot below sees finished counts.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < kEach; ++n) ledger.receive(ReportKind::Hello, 50).end(n % 2 ? End::Applied : End::Failed);
        (void)i;
      });
    }
  }
  const auto s = ledger.snapshot();
  const auto& hello = s.kinds[static_cast<std::size_t>(ReportKind::Hello)];
  // 8 threads with 10,000 reports each make 80,000. Odd n are applied and even n failed, so both
  // outcomes are counted concurrently.
  EXPECT_EQ(hello.received, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(hello.applied + hello.failed, hello.received);
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(ledger.durations(ReportKind::Hello).snapshot().count, hello.received);
}

}  // namespace
}  // namespace api
