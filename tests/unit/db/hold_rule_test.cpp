/*
 * Drives the pacing of connection attempts and the holding of statements with made-up times, so no
 * test sleeps or needs a server. A test reports attempts as failed or succeeded to an AttemptPacer
 * or HoldRule, along with the number of open connections, and then asks what is allowed next and
 * when to look again. HoldRule queues what there is to tell as PoolEvents, which takeEvents hands
 * over and clears. Times passed to one object move forward, since waits, outages and deadlines are
 * measured from earlier calls.
 */
#include "db/hold_rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using db::AttemptPacer;
using db::HoldRule;
using db::PoolEvent;
using Clock = std::chrono::steady_clock;

// An hour past the clock's epoch, so no time used here equals a default-constructed time_point.
const Clock::time_point t0 = Clock::time_point{} + 1h;
const util::Error kRefused("connection to server at \"127.0.0.1\", port 1 failed: Connection refused");
const util::Error kTooMany("FATAL:  too many connections for role \"natsapi\"");

TEST(AttemptPacer, WaitsAQuarterSecondAfterAFailureThenDoublesUpToTwoSecondsUntilASuccess) {
  AttemptPacer p;
  EXPECT_FALSE(p.failing());
  Clock::time_point now = t0;
  // The first failure at t0 allows the next attempt at t0 + 250 ms. The second comes at t0 + 260
  // ms and waits 500 ms, until t0 + 760 ms. From the fourth on the wait stays at 2 s.
  for (auto delay : {250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}) {
    SCOPED_TRACE(delay.count());
    p.failed(now);
    EXPECT_EQ(p.next(), now + delay);
    // An attempt begun before, failing meanwhile, neither shortens nor lengthens the wait.
    p.failed(now + delay / 2);
    EXPECT_EQ(p.next(), now + delay);
    now += delay + 10ms;  // the paced attempt took 10 ms
  }
  p.succeeded();
  EXPECT_FALSE(p.failing());
  p.failed(now);
  // The success reset the doubling, so the wait is back at its first step, not at 2 s.
  EXPECT_EQ(p.next(), now + 250ms);
}

TEST(HoldRule, AttemptsArePacedOnlyWhileHoldingOrWhileOtherConnectionsAreOpen) {
  struct Case {
    const char* name;
    bool holding;
    int established;
    bool paced;
  };
  const Case cases[] = {
      {"no hold, none open: each waiter's attempt fails it, in parallel", false, 0, false},
      {"no hold, others open", false, 3, true},
      {"holding, none open", true, 0, true},
      {"holding, others open", true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldRule r;
    if (c.holding) r.setHoldFor(60s);
    // INT_MAX means no limit: before a failure nothing is paced, whatever the case.
    EXPECT_EQ(r.attemptsAllowed(t0, 0, c.established), INT_MAX);
    r.attemptFailed(t0, kRefused, c.established);
    if (!c.paced) {
      EXPECT_EQ(r.attemptsAllowed(t0, 5, c.established), INT_MAX);
      EXPECT_EQ(r.nextAttempt(c.established), Clock::time_point::max());
      continue;
    }
    EXPECT_EQ(r.nextAttempt(c.established), t0 + 250ms);
    // The wait ends exactly at 250 ms: one millisecond earlier nothing is allowed, and at the
    // limit a single attempt is.
    EXPECT_EQ(r.attemptsAllowed(t0 + 249ms, 0, c.established), 0);
    EXPECT_EQ(r.attemptsAllowed(t0 + 250ms, 0, c.established), 1);
    EXPECT_EQ(r.attemptsAllowed(t0 + 250ms, 1, c.established), 0);  // one at a time
    r.attemptSucceeded(t0 + 300ms);
    // The success lifts the limit at once, even with four attempts under way.
    EXPECT_EQ(r.attemptsAllowed(t0 + 300ms, 4, c.established), INT_MAX);
  }
}

TEST(HoldRule, AnOutageIsToldWhenItBeginsAndEndsAndCountedInTheFigures) {
  HoldRule r;
  r.setHoldFor(60s);
  db::StatementHold a, b;
  EXPECT_TRUE(r.hold(a, t0, kRefused));

  r.attemptFailed(t0 + 1s, kRefused, 0);
  EXPECT_FALSE(r.reachable());
  r.attemptFailed(t0 + 2s, util::Error("another error"), 0);
  EXPECT_TRUE(r.hold(b, t0 + 2s, kRefused));
  // Two failed attempts make one event, because the second falls within the outage that the first
  // began.
  std::vector<PoolEvent> events = r.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PoolEvent::Kind::Unreachable);
  EXPECT_EQ(events[0].error, kRefused);  // the first error

  HoldRule::Figures f = r.figures(t0 + 3s);
  EXPECT_FALSE(f.reachable);
  EXPECT_EQ(f.held, 2);
  EXPECT_EQ(f.outages, 1);
  // The outage runs from the first failed attempt at t0 + 1s, not from the hold at t0, so at t0 +
  // 3s it has lasted 2 s.
  EXPECT_EQ(f.unreachableFor, 2s);
  EXPECT_EQ(f.outageTime, 2s);

  r.attemptSucceeded(t0 + 5500ms);
  events = r.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PoolEvent::Kind::Reachable);
  // From t0 + 1s to t0 + 5.5s.
  EXPECT_EQ(events[0].outage, 4500ms);
  EXPECT_EQ(events[0].held, 2);
  r.release(a);
  r.release(a);  // once only
  f = r.figures(t0 + 10s);
  EXPECT_TRUE(f.reachable);
  EXPECT_EQ(f.held, 1);
  EXPECT_EQ(f.unreachableFor, 0s);
  // The total stands still while the server is reachable: 4.5 s also at t0 + 10s.
  EXPECT_EQ(f.outageTime, 4500ms);

  // The next outage counts on.
  r.attemptFailed(t0 + 20s, kRefused, 0);
  f = r.figures(t0 + 21s);
  EXPECT_EQ(f.outages, 2);
  // The 4.5 s of the first outage plus 1 s of the one still running.
  EXPECT_EQ(f.outageTime, 5500ms);
  EXPECT_EQ(r.takeEvents().size(), 1u);
}

TEST(HoldRule, ARefusalIsToldOncePerRunAndOnlyIfConnectionsAreStillOpenAMomentLater) {
  HoldRule r;
  r.attemptFailed(t0, kTooMany, 5);
  // With five connections open, a failed attempt does not yet count as an outage; look decides
  // later which it was.
  EXPECT_TRUE(r.reachable());
  EXPECT_EQ(r.nextLook(), t0 + HoldRule::kConfirmRefusal);
  EXPECT_FALSE(r.look(t0 + 50ms, 5));
  EXPECT_FALSE(r.hasEvents());
  EXPECT_FALSE(r.look(t0 + 100ms, 4));
  std::vector<PoolEvent> events = r.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PoolEvent::Kind::Refused);
  EXPECT_EQ(events[0].error, kTooMany);
  // The count comes from the look that confirmed the refusal, not from the failed attempt, which
  // saw five.
  EXPECT_EQ(events[0].open, 4);
  EXPECT_EQ(r.nextLook(), Clock::time_point::max());

  // The same run: nothing more.
  r.attemptFailed(t0 + 1s, kTooMany, 5);
  EXPECT_FALSE(r.look(t0 + 2s, 5));
  EXPECT_FALSE(r.hasEvents());

  // A success ends the run; the next refusal is told again.
  r.attemptSucceeded(t0 + 3s);
  r.attemptFailed(t0 + 4s, kTooMany, 6);
  r.look(t0 + 4200ms, 6);
  EXPECT_EQ(r.takeEvents().size(), 1u);

  // A server going away: its sessions end just after it refused the attempt.
  // That is an outage, not a refusal.
  HoldRule going;
  going.attemptFailed(t0, kRefused, 2);
  // No connection is left, so the look declares the outage at once, without waiting for the
  // confirming time. It returns true for that change; the confirmed refusal above returned false.
  EXPECT_TRUE(going.look(t0 + 10ms, 0));
  EXPECT_FALSE(going.reachable());
  events = going.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PoolEvent::Kind::Unreachable);
  EXPECT_EQ(events[0].error, kRefused);
  EXPECT_FALSE(going.look(t0 + 200ms, 0));
  EXPECT_FALSE(going.hasEvents());
}

TEST(HoldRule, AStatementIsHeldFromItsFirstHoldUntilTheWaitHasPassed) {
  HoldRule off;
  db::StatementHold s;
  EXPECT_FALSE(off.hold(s, t0, kRefused));  // no hold: its wait is over at once

  HoldRule r;
  r.setHoldFor(2s);
  db::StatementHold h;
  EXPECT_TRUE(r.hold(h, t0, kRefused));
  EXPECT_TRUE(r.hold(h, t0 + 1s, util::Error("server closed the connection unexpectedly")));
  EXPECT_EQ(h.since, t0);
  EXPECT_EQ(h.error.message(), "server closed the connection unexpectedly");
  EXPECT_EQ(r.held(), 1);
  EXPECT_EQ(r.deadline(h), t0 + 2s);
  // The wait has passed at exactly since + 2s, so the deadline itself no longer holds. The empty
  // error must not wipe out the one the statement would fail with.
  EXPECT_FALSE(r.hold(h, t0 + 2s, util::Error()));
  EXPECT_EQ(h.error.message(), "server closed the connection unexpectedly");  // kept: no new error

  EXPECT_EQ(r.nextExpiry(), Clock::time_point::max());
  r.noteWaiting(h);
  EXPECT_EQ(r.nextExpiry(), t0 + 2s);
  r.noteWaiting(db::StatementHold{});  // not held: no deadline
  EXPECT_EQ(r.nextExpiry(), t0 + 2s);

  // Met a broken or refusing connection again while held: at once the first
  // time, then resting as attempts are paced.
  db::StatementHold again;
  EXPECT_TRUE(r.hold(again, t0, kRefused));
  Clock::time_point now = t0;
  // The first rerun at t0 needs no rest. The second, at t0 + 5 ms, rests until t0 + 255 ms, and
  // the third starts 5 ms after that and rests 500 ms.
  for (auto rest : {0ms, 250ms, 500ms, 1000ms, 2000ms, 2000ms}) {
    SCOPED_TRACE(rest.count());
    r.ranAgain(again, now);
    EXPECT_EQ(r.resting(again, now), rest > 0ms);
    if (rest > 0ms) {
      EXPECT_EQ(again.restUntil, now + rest);
      EXPECT_FALSE(r.resting(again, now + rest));
      // At most, not equal: nextRestEnd speaks for the whole rule, so an earlier end is allowed.
      EXPECT_LE(r.nextRestEnd(), now + rest);
    }
    now += rest + 5ms;
  }

  // An overlong hold is cut down to the longest one allowed instead of being refused.
  r.setHoldFor(std::chrono::seconds(1'000'000'000));
  EXPECT_EQ(r.holdFor(), HoldRule::kLongestHold);
}

}  // namespace
