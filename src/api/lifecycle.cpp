#include "api/lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "util/thread_name.h"

namespace api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stop_timeout beyond this waits as good as for ever, without overflowing the clock.
constexpr std::int64_t kLongestStopSeconds = 100'000'000;

// With nothing received and not applied, how long the stop waits for the
// server to confirm the UNSUB: reports it sent before taking the UNSUB may still
// be on their way, and in a queue group it gives them to no other member. A
// server silent for that long is taken to have nothing more for us.
constexpr auto kUnsubPatience = 2s;

// How long a cut-short stop waits for the outcomes of the statements it
// cancels: those that come are counted, the rest are unknown.
constexpr auto kCancelPatience = 500ms;

std::string reportsText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " report" : " reports"); }

}  // namespace

Lifecycle::Lifecycle(logging::Logger& logger) : logger_(logger) {
  auto signals = lifecycle::StopSignals::start([this](int signo) { onSignal(signo); });
  if (!signals) logger_.fatal(signals.error());
  signals_ = std::move(*signals);
}

void Lifecycle::subscribing(Parts parts, ReportLedger& ledger, std::int64_t stopTimeoutSeconds) {
  {
    std::lock_guard lock(mutex_);
    parts_ = std::move(parts);
    ledger_ = &ledger;
    stopTimeout_ = std::chrono::seconds(std::clamp<std::int64_t>(stopTimeoutSeconds, 0, kLongestStopSeconds));
    if (phase_ == Phase::Starting) phase_ = Phase::Subscribed;
  }
  if (notifier_.enabled()) monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
}

void Lifecycle::subscribed(std::uint64_t sid) {
  std::lock_guard lock(mutex_);
  sid_ = sid;
}

void Lifecycle::linkClosed() {
  {
    std::lock_guard lock(mutex_);
    linkClosed_ = true;
  }
  changed_.notify_all();
}

bool Lifecycle::stopping() const { return stopping_.load(); }

bool Lifecycle::alive(std::chrono::milliseconds timeout) {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<nats::Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closing || !parts_.pool || !parts_.connection) return true;
    pool = parts_.pool;
    connection = parts_.connection;
    ++probes_;
  }
  const bool answered = connection->alive(timeout) && pool->alive(timeout);
  {
    std::lock_guard lock(mutex_);
    --probes_;
  }
  changed_.notify_all();
  return answered;
}

// --- counting; with mutex_ held ---

std::int64_t Lifecycle::notApplied() const {
  std::int64_t n = ledger_ != nullptr ? ledger_->inFlight() : 0;
  if (parts_.connection && sid_ != 0) n += parts_.connection->pendingMessages(sid_);
  return n;
}

std::uint64_t Lifecycle::appliedTotal() const {
  std::uint64_t n = 0;
  if (ledger_ != nullptr) {
    for (const auto& k : ledger_->snapshot().kinds) n += k.applied;
  }
  return n;
}

std::uint64_t Lifecycle::failedTotal() const {
  std::uint64_t n = 0;
  if (ledger_ != nullptr) {
    for (const auto& k : ledger_->snapshot().kinds) n += k.failed;
  }
  return n;
}

bool Lifecycle::nothingReceived() const {
  if (ledger_ == nullptr || !parts_.connection) return true;
  const ReportLedger::Snapshot s = ledger_->snapshot();
  std::uint64_t received = s.ignored;
  for (const auto& k : s.kinds) received += k.received;
  return received == 0 && notApplied() == 0 && parts_.connection->status() != nats::Connection::Status::Connected;
}

// --- signals and the deadline ---

void Lifecycle::onSignal(int signo) {
  std::unique_lock lock(mutex_);
  switch (phase_) {
    case Phase::Starting:
      break;
    case Phase::Subscribed:
      // The start-up flush may wait for a server that is down; with nothing
      // received and no link, nothing can be lost by not waiting for it.
      if (nothingReceived()) break;
      [[fallthrough]];
    case Phase::Running:
      lock.unlock();
      beginStop(signo);
      return;
    case Phase::Stopping: {
      const bool nothingLeft = notApplied() == 0;
      lock.unlock();
      // All that is left to wait for is the UNSUB's confirmation: the stop is
      // as complete as it would be with it.
      if (nothingLeft) endStop();
      cutShort("Stop cut short by " + std::string(lifecycle::StopSignals::name(signo)));
    }
    case Phase::Cutting:
      return;  // the cut ends the process within moments
    case Phase::Closing:
      lock.unlock();
      endStop();
  }
  // During start-up: nothing in flight.
  phase_ = Phase::Closing;
  stopping_ = true;
  notifier_.stopping("Stopping");
  lock.unlock();
  logger_.log(logging::Level::Info,
              std::string("Stopping on ") + lifecycle::StopSignals::name(signo) + ": 0 reports in flight");
  endStop();
}

void Lifecycle::beginStop(int signo) {
  std::int64_t inFlight = 0;
  Clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Subscribed && phase_ != Phase::Running) return;
    phase_ = Phase::Stopping;
    stopping_ = true;
    deadline_ = deadline = Clock::now() + stopTimeout_;
    appliedAtStop_ = appliedTotal();
    failedAtStop_ = failedTotal();
    inFlight = notApplied();
    // Under the lock, so that READY can never follow it.
    notifier_.stopping("Stopping: " + reportsText(inFlight) + " left");
  }
  changed_.notify_all();
  logger_.log(logging::Level::Info, std::string("Stopping on ") + lifecycle::StopSignals::name(signo) + ": " +
                                        reportsText(inFlight) + " in flight");
  deadlineTimer_ = std::jthread([this, deadline](std::stop_token stop) {
    util::nameThisThread("stop-deadline");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested()) onDeadline();
  });
}

void Lifecycle::onDeadline() {
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::Stopping) return;
  // Nothing left: the stop's own waits end at the same deadline and it closes down.
  if (notApplied() == 0) return;
  lock.unlock();
  cutShort(timeoutText());
}

std::string Lifecycle::timeoutText() const {
  return "Stop cut short after stop_timeout of " + std::to_string(stopTimeout_.count()) + " s";
}

// --- the stop ---

void Lifecycle::run(const util::Error& startupFlush) {
  park(startupFlush);
  stopAndExit();
}

void Lifecycle::park(const util::Error& startupFlush) {
  // Released on return: the stop closes the connection by dropping the last reference.
  std::shared_ptr<nats::Connection> connection;
  bool ready = false;
  {
    std::unique_lock lock(mutex_);
    connection = parts_.connection;
    if (phase_ == Phase::Subscribed) phase_ = Phase::Running;
    if (phase_ == Phase::Running && !startupFlush) {
      notifier_.ready("Receiving reports");
      ready = true;
    }
  }
  for (;;) {
    std::unique_lock lock(mutex_);
    // Not confirmed at start-up (the server was down): confirmed by the first
    // flush that succeeds once the link is up.
    changed_.wait_for(lock, ready ? std::chrono::hours(24) : std::chrono::seconds(1),
                      [&] { return phase_ != Phase::Running || linkClosed_; });
    if (phase_ != Phase::Running) return;
    if (linkClosed_) {
      lock.unlock();
      // A link closed for good never reopens, so end with its error and let
      // the supervisor start a fresh process instead of idling without input.
      util::Error err = connection->lastError();
      if (err) logger_.fatal(err);
      logger_.fatal("nats: connection closed");
    }
    if (ready || connection->status() != nats::Connection::Status::Connected) continue;
    lock.unlock();
    const util::Error flushed = connection->flush(1s);
    lock.lock();
    if (!flushed && phase_ == Phase::Running) {
      notifier_.ready("Receiving reports");
      ready = true;
    }
  }
}

void Lifecycle::stopAndExit() {
  std::shared_ptr<nats::Connection> connection;
  std::uint64_t sid = 0;
  Clock::time_point deadline;
  bool wait = false;
  {
    std::lock_guard lock(mutex_);
    connection = parts_.connection;
    sid = sid_;
    deadline = deadline_;
    wait = stopTimeout_.count() > 0;
  }
  if (wait) {
    // Nothing more arrives, and what has arrived is handed on; then every
    // report in the ledger gets its outcome. Either wait may end at the
    // deadline; the count below decides.
    if (sid != 0) awaitUnsubscribed(*connection, sid, deadline);
    (void)ledger_->waitDrained(deadline);
  } else {
    // No wait: nothing more is read, and what is left counts as not applied.
    connection->close();
  }
  connection.reset();

  Parts parts;
  {
    std::unique_lock lock(mutex_);
    // Cut short meanwhile, by a signal or the deadline: the cut ends the process.
    if (phase_ != Phase::Stopping) {
      lock.unlock();
      parkForever();
    }
    if (notApplied() > 0) {
      lock.unlock();
      cutShort(timeoutText());
    }
    phase_ = Phase::Closing;
  }
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return probes_ == 0; });
    parts = std::move(parts_);
  }
  // The endpoint that reads them first. Then the NATS connection, whose end
  // joins its delivery thread: a server that never confirmed the UNSUB may send
  // more, and nothing it sends may reach an intake or a pool that is gone. Then
  // the intake, then the pool (its connections end with a Terminate).
  parts.metrics.reset();
  parts.connection.reset();
  // Handed on after all, between the count and the close: applied as the rest.
  (void)ledger_->waitDrained(deadline);
  parts.executor.reset();
  parts.pool.reset();
  endStop();
}

void Lifecycle::awaitUnsubscribed(nats::Connection& connection, std::uint64_t sid, Clock::time_point deadline) {
  // While reports are in flight their wait is the stop's anyway, and the
  // server's confirmation is waited for beside it; once nothing is left, for
  // kUnsubPatience at most.
  for (;;) {
    const util::Error drained = connection.drain(sid, std::min(deadline, Clock::now() + kUnsubPatience));
    if (!drained || drained.message() != "nats: timeout" || Clock::now() >= deadline) return;
    std::lock_guard lock(mutex_);
    if (notApplied() == 0) return;
  }
}

void Lifecycle::parkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void Lifecycle::endStop() {
  std::uint64_t applied = 0;
  std::uint64_t failed = 0;
  {
    std::lock_guard lock(mutex_);
    applied = appliedTotal() - appliedAtStop_;
    failed = failedTotal() - failedAtStop_;
  }
  finish(0, logging::Level::Info,
         "Stopped: " + reportsText(static_cast<std::int64_t>(applied)) + " applied, " + std::to_string(failed) +
             " failed");
}

void Lifecycle::cutShort(const std::string& why) {
  std::shared_ptr<nats::Connection> connection;
  std::shared_ptr<db::Pool> pool;
  std::uint64_t failedBefore = 0;
  {
    std::unique_lock lock(mutex_);
    // Cut by another thread already (a signal and the deadline together), or
    // closing: that one ends the process.
    if (phase_ != Phase::Stopping) {
      lock.unlock();
      parkForever();
    }
    phase_ = Phase::Cutting;
    connection = parts_.connection;
    pool = parts_.pool;
    failedBefore = failedTotal();
  }
  // Nothing more is received or handed on (what the client still holds counts
  // as not applied), nothing more is sent to the database, and what was sent is
  // cancelled: a statement left running could be committed after the exit.
  connection->close();
  const auto unknown = static_cast<std::int64_t>(pool->cancelSent(kCancelPatience));
  std::int64_t left = 0;
  {
    std::lock_guard lock(mutex_);
    // Still in flight and not among the unknown, or failed meanwhile (cancelled).
    left = std::max<std::int64_t>(notApplied() - unknown, 0) + static_cast<std::int64_t>(failedTotal() - failedBefore);
  }
  if (left == 0 && unknown == 0) endStop();  // every one was applied after all
  finish(1, logging::Level::Error,
         why + ": " + reportsText(left) + " received and not applied, " + std::to_string(unknown) +
             " whose outcome is unknown");
}

void Lifecycle::finish(int status, logging::Level level, const std::string& line) {
  exitMutex_.lock();  // never released: the process ends under it
  logger_.log(level, line);
  ::_exit(status);
}

// --- the service manager ---

std::string Lifecycle::statusText() {
  std::shared_ptr<nats::Connection> connection;
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    switch (phase_) {
      case Phase::Starting:
        return "Starting";
      case Phase::Stopping:
      case Phase::Cutting:
      case Phase::Closing:
        return "Stopping: " + reportsText(phase_ == Phase::Closing ? 0 : notApplied()) + " left";
      case Phase::Subscribed:
      case Phase::Running:
        connection = parts_.connection;
        running = phase_ == Phase::Running;
        break;
    }
  }
  switch (connection->status()) {
    case nats::Connection::Status::Connected:
      return running ? "Receiving reports" : "Starting";
    case nats::Connection::Status::Closed:
      return "NATS connection closed";
    default:
      return "Reconnecting to NATS at " + connection->currentServer();
  }
}

void Lifecycle::monitor(std::stop_token stop) {
  util::nameThisThread("lifecycle");
  const auto ping = std::chrono::duration_cast<Clock::duration>(notifier_.watchdogTimeout() / 2);
  const bool watchdog = ping > Clock::duration::zero();
  // Both probes together within the ping period.
  const auto probe =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::clamp<Clock::duration>(ping / 4, 1ms, 1s));
  auto nextPing = Clock::now() + ping;
  auto nextStatus = Clock::now();
  std::string shown;
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (now >= nextStatus) {
      // statusText() reads the parts, which the stop closes only after joining this thread.
      std::string text = statusText();
      if (text != shown) notifier_.status(text);
      shown = std::move(text);
      nextStatus = now + 1s;
    }
    if (watchdog && now >= nextPing) {
      // A thread that does not answer stops the pings: the manager then restarts the service.
      if (alive(probe)) notifier_.watchdog();
      nextPing += ping;
      if (nextPing <= Clock::now()) nextPing = Clock::now() + ping;
    }
    const auto wake = watchdog ? std::min(nextPing, nextStatus) : nextStatus;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, wake, [] { return false; });
  }
}

}  // namespace api
