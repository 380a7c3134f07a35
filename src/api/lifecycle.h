#pragma once
// The service's life after its start-up line: the stop signals, what the service
// manager is told, and the orderly stop.
//
// Phases: starting (until the subscription is made), subscribed (the start-up
// flush), running, stopping, closing (everything received has its outcome; the
// pool and the connection are being closed). A stop signal (SIGTERM, SIGINT,
// SIGHUP):
// - starting, or subscribed with nothing received and the link not up: exit 0
//   at once; nothing can be lost yet;
// - subscribed or running: the orderly stop. The subscription is drained (UNSUB
//   confirmed by the server, every message the client holds handed on), every
//   report in the ledger is waited for, then the connection (joining its
//   delivery), the executor and the pool are closed in that order and the
//   process exits 0. Once nothing is left, the server's confirmation is waited
//   for 2 s at most;
// - stopping: a second signal. With nothing left, the stop ends as above at
//   once, without closing anything; otherwise it is cut short;
// - cutting: ignored; closing: exit 0 at once.
// The stop's deadline is stop_timeout seconds after the signal; when it passes
// with reports not applied, the stop is cut short: nothing more is received or
// sent to the database, the statements sent are cancelled and their outcomes
// waited for 500 ms at most, then the error line (reports not applied, and
// those whose outcome is unknown) and exit 1. One info line when the stop
// begins (reports in flight) and one when it ends (reports applied in it).
//
// With NOTIFY_SOCKET set: READY=1 once the server has confirmed the
// subscription, STATUS= lines (receiving, reconnecting, stopping), STOPPING=1
// at the signal, and WATCHDOG=1 every half of WATCHDOG_USEC while alive().
//
// Threads: the signal thread, a monitor thread (only with NOTIFY_SOCKET), and a
// deadline timer once a stop begins. Safe for concurrent use. Lives until the
// process ends: it is never destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/metrics_endpoint.h"
#include "api/report_ledger.h"
#include "api/task_executor.h"
#include "db/pool.h"
#include "lifecycle/stop_signals.h"
#include "lifecycle/systemd_notifier.h"
#include "log/logger.h"
#include "nats/connection.h"
#include "util/error.h"

namespace api {

class Lifecycle {
 public:
  // What the stop closes once everything received has its outcome, in this order.
  struct Parts {
    std::unique_ptr<MetricsEndpoint> metrics;  // may be null; reads the pool and the connection
    std::unique_ptr<TaskExecutor> executor;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<nats::Connection> connection;
  };

  // Watches the stop signals from here on: construct it before any other thread
  // starts. A failure to do so is fatal.
  explicit Lifecycle(logging::Logger& logger);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Just before the subscription is made: from here on a stop is orderly.
  void subscribing(Parts parts, ReportLedger& ledger, std::int64_t stopTimeoutSeconds);
  // The subscription's id, as soon as it is known.
  void subscribed(std::uint64_t sid);
  // The connection's closed handler: closed for good.
  void linkClosed();

  // After the start-up flush (its result given): tells READY once the
  // subscription is confirmed, parks until a stop or a link closed for good,
  // and ends the process.
  [[noreturn]] void run(const util::Error& startupFlush);

  // Liveness of the service's own threads: the NATS link thread and the pool's
  // I/O thread each answer within `timeout` (see nats::Connection::alive and
  // db::Pool::alive). True before they exist and once they are being closed.
  bool alive(std::chrono::milliseconds timeout);
  // True once a stop has begun.
  bool stopping() const;

 private:
  enum class Phase { Starting, Subscribed, Running, Stopping, Cutting, Closing };

  void onSignal(int signo);
  void beginStop(int signo);
  void onDeadline();
  // Until a stop begins, or a link closed for good (which ends the process).
  void park(const util::Error& startupFlush);
  [[noreturn]] void stopAndExit();
  void awaitUnsubscribed(nats::Connection& connection, std::uint64_t sid,
                         std::chrono::steady_clock::time_point deadline);
  std::string timeoutText() const;
  // Reports received and without an outcome: in the ledger, or still in the
  // client's delivery queue.
  std::int64_t notApplied() const;
  std::uint64_t appliedTotal() const;
  std::uint64_t failedTotal() const;
  bool nothingReceived() const;
  std::string statusText();
  void monitor(std::stop_token stop);
  // Writes the line and ends the process; the first caller wins.
  [[noreturn]] void finish(int status, logging::Level level, const std::string& line);
  // The first caller cuts, counts and ends the process; a later one parks.
  [[noreturn]] void cutShort(const std::string& why);
  [[noreturn]] void endStop();
  // For a thread whose work another has taken over: the process ends under it.
  [[noreturn]] static void parkForever();

  logging::Logger& logger_;
  const lifecycle::SystemdNotifier notifier_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Starting;
  bool linkClosed_ = false;
  int probes_ = 0;  // alive() calls holding the parts
  Parts parts_;
  ReportLedger* ledger_ = nullptr;
  std::uint64_t sid_ = 0;
  std::chrono::seconds stopTimeout_{30};
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t appliedAtStop_ = 0;
  std::uint64_t failedAtStop_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex exitMutex_;  // held for good by the thread that ends the process

  std::jthread monitor_;
  std::jthread deadlineTimer_;
  std::unique_ptr<lifecycle::StopSignals> signals_;  // last: its thread calls into the above
};

}  // namespace api
