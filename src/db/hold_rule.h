#pragma once
// What the pool does while the database cannot be reached: which statements it
// holds and until when, how it paces its connection attempts, and what it tells
// its observer. Bookkeeping only, on time points that the caller gives (so a fake
// clock drives it in tests); the pool keeps it under its mutex. One thread at a
// time. Internal to src/db, apart from PoolEvent, which the pool hands out.
//
// Unreachable: the latest connection attempt failed and no connection is open.
// It ends when an attempt succeeds.
//
// Pacing: while attempts fail and either statements are held or other
// connections are open, one attempt at a time, the first at once, then 250 ms
// after a failure, doubling up to 2 s. An attempt that fails while the next one
// is not yet due (one begun in parallel before) does not lengthen the delay.
//
// A held statement that meets a broken or refusing connection again runs again
// at once the first time, then rests as attempts are paced (250 ms, doubling up
// to 2 s) before each further run: a server that takes connections but refuses
// every statement (a standby reached as the only host) is not asked in a loop.
//
// A refused attempt: one that fails while connections are open and working.
// Those connections run the waiting statements. One event per run of refused
// attempts, told once connections are still open kConfirmRefusal after it: a
// server that is going away ends its sessions at the moment it refuses new ones,
// and the pool may hear of the refusal before it has read the ends.

#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "util/error.h"

namespace db {

// What the pool tells its observer about the database's reachability.
struct PoolEvent {
  enum class Kind {
    Unreachable,  // a connection attempt failed with no connection open: `error` is its error
    Reachable,    // an attempt succeeded after that: `outage` lasted so long, `held` statements were held
    Refused,      // attempts fail while `open` connections work: the first failure of a run, `error`
  };
  Kind kind = Kind::Unreachable;
  util::Error error;
  std::chrono::steady_clock::duration outage{};
  int held = 0;
  int open = 0;
};

// One statement's hold: since when, the latest error that kept it from running,
// and how often it met a broken or refusing connection while held.
struct StatementHold {
  std::chrono::steady_clock::time_point since{};
  util::Error error;
  int rounds = 0;
  std::chrono::steady_clock::time_point restUntil{};  // not run before
  bool held() const { return since != std::chrono::steady_clock::time_point{}; }
};

class AttemptPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kLongestDelay{2000};

  void failed(Clock::time_point now);
  void succeeded();
  bool failing() const { return failures_ > 0; }
  // When the next attempt may begin, while failing.
  Clock::time_point next() const { return next_; }

 private:
  int failures_ = 0;
  Clock::time_point next_{};
};

class HoldRule {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr std::chrono::milliseconds kConfirmRefusal{100};
  // Holds beyond this are as good as for ever, and stay clear of the clock's end.
  static constexpr std::chrono::seconds kLongestHold{100'000'000};

  // How long a statement may be held; zero (the default): none is.
  void setHoldFor(Clock::duration wait);
  Clock::duration holdFor() const { return holdFor_; }
  bool holding() const { return holdFor_ > Clock::duration::zero(); }
  bool reachable() const { return reachable_; }

  // --- connection attempts ---

  // How many attempts may begin now, with `pending` in progress and
  // `established` connections open; INT_MAX when they are not paced.
  int attemptsAllowed(TimePoint now, int pending, int established) const;
  // When a paced attempt may begin next; max() when attempts are not paced.
  TimePoint nextAttempt(int established) const;
  void attemptFailed(TimePoint now, const util::Error& error, int established);
  void attemptSucceeded(TimePoint now);

  // The connections seen again (`established` open): the last one gone after a
  // failed attempt makes the database unreachable, and a refusal is confirmed.
  // True when the database has just become unreachable.
  bool look(TimePoint now, int established);
  // When look() has something to decide; max() when nothing.
  TimePoint nextLook() const;

  // --- statements ---

  // Holds `s` from `now` unless it is held already, with `why` as its latest
  // error. True while it may go on waiting; false once its wait is over.
  bool hold(StatementHold& s, TimePoint now, const util::Error& why);
  // The same for a statement that has waited since `since` (behind another one,
  // say): held from then, or from the outage's beginning if that is later.
  bool holdSince(StatementHold& s, TimePoint since, TimePoint now, const util::Error& why);
  // `s` met a broken or refusing connection while held and goes back to wait:
  // from its second time on it rests before it runs again.
  void ranAgain(StatementHold& s, TimePoint now);
  bool resting(const StatementHold& s, TimePoint now) const { return s.restUntil > now; }
  // `s` has its outcome: no longer held.
  void release(StatementHold& s);
  TimePoint deadline(const StatementHold& s) const { return s.since + holdFor_; }
  int held() const { return held_; }
  // The earliest deadline of a held statement waiting for a connection, as far
  // as noted; the pool recounts it whenever it passes.
  TimePoint nextExpiry() const { return nextExpiry_; }
  void noteWaiting(const StatementHold& s);
  void setNextExpiry(TimePoint t) { nextExpiry_ = t; }
  // The earliest end of a rest, likewise.
  TimePoint nextRestEnd() const { return nextRestEnd_; }
  void setNextRestEnd(TimePoint t) { nextRestEnd_ = t; }

  // --- what is told ---

  bool hasEvents() const { return !events_.empty(); }
  std::vector<PoolEvent> takeEvents();

  struct Figures {
    bool reachable = true;
    int held = 0;
    std::int64_t outages = 0;
    Clock::duration outageTime{};      // all outages, the current one included
    Clock::duration unreachableFor{};  // the current one; zero while reachable
  };
  Figures figures(TimePoint now) const;

 private:
  bool paced(int established) const { return pacer_.failing() && (holding() || established > 0); }
  void beginOutage(TimePoint now, const util::Error& error);

  Clock::duration holdFor_{};
  AttemptPacer pacer_;
  bool lastFailed_ = false;
  util::Error lastError_;
  bool reachable_ = true;
  TimePoint outageSince_{};
  std::int64_t outages_ = 0;
  Clock::duration outageTime_{};
  // The run of refused attempts: its first failure, not yet told, and whether it has been told.
  bool refusalPending_ = false;
  TimePoint refusedAt_{};
  util::Error refusedError_;
  bool refusalTold_ = false;
  int held_ = 0;
  TimePoint nextExpiry_ = TimePoint::max();
  TimePoint nextRestEnd_ = TimePoint::max();
  std::vector<PoolEvent> events_;
};

}  // namespace db
