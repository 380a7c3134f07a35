#include "api/metrics_endpoint.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/process_metrics.h"
#include "util/quote.h"

#ifndef NATSAPI_VERSION
// Fallback for a build that does not define the macro; the text ends up as the version label of
// the build metric.
#define NATSAPI_VERSION "unknown"
#endif

namespace api {

namespace {

using metrics::Exposition;
using metrics::Type;
using Clock = std::chrono::steady_clock;

// The index must stay below kReportKinds. Labels, snapshot entries and ReportKind values share one
// order, so the same index serves all three.
std::string_view kindOf(std::size_t i) { return kKindLabels[i]; }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Holding, the pool says the database is unreachable: how long, and how many
// reports wait for it.
bool holdingThroughOutage(const db::Pool::Stats& s) { return s.holdFor.count() > 0 && !s.reachable; }

std::string outageText(const db::Pool::Stats& s, const ReportLedger& ledger) {
  const std::int64_t held = ledger.inFlight();
  return "unreachable for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.unreachableFor).count()) +
         " s, holding " + std::to_string(held) + (held == 1 ? " report" : " reports");
}

void writeReports(Exposition& out, const ReportLedger& ledger) {
  // One snapshot feeds all the counters and gauges below. The duration histograms are read
  // separately afterwards, so they may already include reports that ended since.
  const ReportLedger::Snapshot s = ledger.snapshot();
  struct PerKind {
    const char* name;
    const char* help;
    std::uint64_t ReportLedger::KindCounts::*field;
  };
  // Each row pairs a metric with the counter it reads through a pointer to member. Looping over
  // rows first and kinds second keeps a family's samples together, as the Prometheus text format
  // demands.
  static constexpr PerKind kPerKind[] = {
      {"nats_api_reports_received_total", "Messages received with a recognised kind label.",
       &ReportLedger::KindCounts::received},
      {"nats_api_reports_undecodable_total", "Reports whose payload did not decode (dropped without a log line).",
       &ReportLedger::KindCounts::undecodable},
      {"nats_api_reports_applied_total", "Reports whose every statement succeeded.",
       &ReportLedger::KindCounts::applied},
      {"nats_api_reports_failed_total",
       "Reports with at least one failed statement or a JSON encoding failure (each logged).",
       &ReportLedger::KindCounts::failed},
  };
  for (const PerKind& family : kPerKind) {
    out.family(family.name, Type::Counter, family.help);
    for (std::size_t i = 0; i < kReportKinds; ++i) out.sample({{"kind", kindOf(i)}}, s.kinds[i].*family.field);
  }
  out.family("nats_api_reports_ignored_total", Type::Counter,
             "Messages with any other reply label, or none (ignored).");
  out.sample({}, s.ignored);
  out.family("nats_api_reports_in_flight", Type::Gauge, "Reports received and not yet finished.");
  out.sample({}, s.inFlight);
  out.family("nats_api_reports_in_flight_bytes", Type::Gauge,
             "Memory charged to the reports in flight (payloads and their overhead).");
  out.sample({}, static_cast<std::uint64_t>(s.inFlightBytes));
  out.family("nats_api_reports_held_back_total", Type::Counter,
             "Receipts that waited because the reports in flight had spent the memory budget.");
  out.sample({}, s.heldBack);
  out.family("nats_api_report_duration_seconds", Type::Histogram,
             "From a report's receipt to its last statement's outcome.");
  for (std::size_t i = 0; i < kReportKinds; ++i) {
    // Undecodable reports are not timed, so a kind's histogram count tracks applied plus failed,
    // not received.
    out.histogram({{"kind", kindOf(i)}}, ledger.durations(static_cast<ReportKind>(i)).snapshot());
  }
}

void writeNats(Exposition& out, const nats::Connection::Stats& s) {
  out.family("nats_api_nats_connected", Type::Gauge, "1 while the NATS link is up, else 0.");
  out.sample({}, std::uint64_t{s.status == nats::Connection::Status::Connected ? 1u : 0u});
  out.family("nats_api_nats_reconnects_total", Type::Counter, "NATS links brought up again after one was lost.");
  out.sample({}, s.reconnects);
  out.family("nats_api_nats_slow_consumer_dropped_total", Type::Counter,
             "Messages dropped by the subscription's pending limits.");
  out.sample({}, s.slowConsumerDropped);
}

void writeDatabase(Exposition& out, const db::Pool& pool) {
  const db::Pool::Stats s = pool.stats();
  out.family("nats_api_db_connections", Type::Gauge,
             "The pool's connections by state: open and in use, open and idle, or being opened.");
  out.sample({{"state", "in_use"}}, static_cast<std::int64_t>(s.inUse));
  out.sample({{"state", "idle"}}, static_cast<std::int64_t>(s.idle));
  out.sample({{"state", "opening"}}, static_cast<std::int64_t>(s.opening));
  out.family("nats_api_db_connections_opened_total", Type::Counter, "Database connections opened.");
  out.sample({}, s.openedTotal);
  out.family("nats_api_db_connections_closed_total", Type::Counter,
             "Database connections closed (surplus or broken).");
  out.sample({}, s.closedTotal);
  out.family("nats_api_db_statements_waiting", Type::Gauge, "Statements queued for a connection.");
  out.sample({}, static_cast<std::int64_t>(s.waiting));
  out.family("nats_api_db_statement_duration_seconds", Type::Histogram,
             "One report statement's round trip, from sending it to its outcome.");
  out.histogram({}, pool.statementDurations().snapshot());
  out.family("nats_api_db_outages_total", Type::Counter,
             "Times the database became unreachable: a connection attempt failed with no connection open.");
  out.sample({}, s.outages);
  out.family("nats_api_db_outage_seconds_total", Type::Counter,
             "Time the database was unreachable, the current outage included.");
  out.sample({}, seconds(s.outageTime));
  out.family("nats_api_db_unreachable_seconds", Type::Gauge, "How long the current outage has lasted; 0 while reachable.");
  out.sample({}, seconds(s.unreachableFor));
  out.family("nats_api_db_wait_seconds", Type::Gauge,
             "How long a statement may be held while the database is unreachable (db_wait); 0: none is.");
  out.sample({}, seconds(s.holdFor));
  out.family("nats_api_db_rows_per_statement", Type::Histogram,
             "Reports one statement ran for: 1, or those that shared it.");
  out.histogram({}, pool.rowsPerStatement().snapshot());
}

// An empty result means no problem. A link that is up but carries no subscription still counts as
// one, since no reports could arrive over it.
std::string natsProblem(const nats::Connection::Stats& s) {
  using Status = nats::Connection::Status;
  switch (s.status) {
    case Status::Connected:
      return s.subscriptions > 0 ? std::string() : "nats: not subscribed";
    case Status::Connecting:
      return "nats: connecting to " + s.server;
    case Status::Reconnecting:
      return "nats: reconnecting to " + s.server;
    case Status::Closed:
      return "nats: connection closed";
  }
  // A status that no case above handles is reported as a problem rather than passing as ready.
  return "nats: unknown state";
}

// libpq's texts may run over several lines ("...\n\tIs the server running...");
// a reason is one line of the body.
std::string oneLine(std::string text) {
  // A run of breaks and tabs becomes one space: in "refused\n\tIs" the newline adds a space, and
  // the tab then finds that space and adds nothing. Breaks at the start vanish, and the trailing
  // space left by a final newline is trimmed at the end.
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

http::Response textResponse(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// One empty statement at a time; checks that come while it is out share it.
struct MetricsEndpoint::Probe {
  // Held by shared_ptr from the probe record, from waiting requests and from the pool's callback,
  // so a late answer still has somewhere to land.
  struct Shot {
    explicit Shot(Clock::time_point at) : sentAt(at) {}
    const Clock::time_point sentAt;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    util::Error error;
  };
  // Guards the two pointers, not the shots behind them, which have their own mutex. Where both are
  // held, this one is taken first.
  std::mutex mutex;
  std::shared_ptr<Shot> current;   // the latest, answered or out
  std::shared_ptr<Shot> previous;  // the one before it, answered
};

namespace {

// What a probe says: empty when it was answered without error, the reason
// otherwise, nullopt while it is out and not yet overdue.
std::optional<std::string> verdict(MetricsEndpoint::Probe::Shot& shot, const db::Pool& pool) {
  // Copied out under the lock so that the pool is queried below without holding up the callback
  // that records the answer.
  bool done;
  util::Error error;
  {
    std::lock_guard lock(shot.mutex);
    done = shot.done;
    error = shot.error;
  }
  // Tested before the pool's last connection error, so a successful answer outweighs an older
  // failed attempt.
  if (done && !error) return std::string();
  if (!done && Clock::now() - shot.sentAt < kProbePatience) return std::nullopt;
  // The connection attempt's own words say most; the statement's otherwise.
  if (util::Error connect = pool.lastConnectError(); connect) return connect.message();
  // With a patience of 2000 ms this reads "no answer within 2 s".
  if (!done) return "no answer within " + std::to_string(kProbePatience.count() / 1000) + " s";
  return error.message();
}

// Reachable unless the latest connection attempt failed and none is open.
std::string fromPoolState(const db::Pool& pool) {
  const db::Pool::Stats stats = pool.stats();
  util::Error err = pool.lastConnectError();
  // Subtracting those still opening leaves the established connections. With an error recorded, 3
  // open and 3 opening gives 0 and the error is returned; 3 open and 2 opening gives 1 and the
  // database counts as reachable.
  return (!err || stats.open - stats.opening > 0) ? std::string() : err.message();
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(MetricsSources sources)
    : sources_(std::move(sources)), probe_(std::make_unique<Probe>()) {}

// Defined here because destroying the unique_ptr to Probe needs the complete type, which the
// header only declares.
MetricsEndpoint::~MetricsEndpoint() = default;

util::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::start(std::string_view address,
                                                                      MetricsSources sources) {
  // Null inside a successful result means monitoring is switched off, so callers must check the
  // pointer as well as the error.
  if (address.empty()) return std::unique_ptr<MetricsEndpoint>();
  auto parsed = http::parseListenAddress(address);
  if (!parsed) return util::Error("metrics: bad address " + util::quote(address) + ": " + parsed.error().message());
  auto started = start(*parsed, std::move(sources));
  if (!started) {
    return util::Error("metrics: cannot listen on " + util::quote(address) + ": " + started.error().message());
  }
  return started;
}

util::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::start(const http::ListenAddress& address,
                                                                      MetricsSources sources) {
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(sources)));
  // The handlers' pointer stays valid when the unique_ptr is moved, as the object itself stays
  // put. Requests may arrive before server_ is assigned below, so handlers must not use it; they
  // need only sources_ and probe_, set by the constructor.
  MetricsEndpoint* self = endpoint.get();
  std::vector<http::Route> routes{
      {"/metrics", [self] { return self->metrics(); }},
      {"/healthz", [self] { return self->health(); }},
      {"/readyz", [self] { return self->readiness(); }},
  };
  auto server = http::Server::start(address, std::move(routes));
  if (!server) return server.error();
  endpoint->server_ = std::move(*server);
  return endpoint;
}

http::Response MetricsEndpoint::metrics() {
  Exposition out;
  out.family("nats_api_build_info", Type::Gauge, "Always 1; the version label names the build.");
  out.sample({{"version", NATSAPI_VERSION}}, std::uint64_t{1});
  writeReports(out, sources_.ledger);
  writeNats(out, sources_.connection.stats());
  writeDatabase(out, sources_.pool);
  out.family("nats_api_db_reachable", Type::Gauge,
             "1 while the database answers (as /readyz judges it, from the latest check), else 0.");
  const bool answers = databaseProblem(false).empty();
  out.sample({}, std::uint64_t{answers && !holdingThroughOutage(sources_.pool.stats()) ? 1u : 0u});
  metrics::writeProcessMetrics(out);
  http::Response r = textResponse(200, out.take());
  r.contentType = metrics::kContentType;
  return r;
}

// Consults neither the database nor the NATS status, so an outage of either does not by itself
// fail this check.
http::Response MetricsEndpoint::health() const {
  std::string stalled = sources_.stalled ? sources_.stalled() : std::string();
  if (stalled.empty()) return textResponse(200, "ok\n");
  return textResponse(503, std::move(stalled) + "\n");
}

http::Response MetricsEndpoint::readiness() {
  std::vector<std::string> problems;
  const bool stopping = sources_.stopping && sources_.stopping();
  if (stopping) problems.emplace_back("stopping");
  if (std::string nats = natsProblem(sources_.connection.stats()); !nats.empty()) problems.push_back(std::move(nats));
  // While stopping, the pool may be closing: no probe for it.
  if (!stopping) {
    if (std::string db = databaseReadiness(); !db.empty()) problems.push_back("database: " + std::move(db));
  }
  if (problems.empty()) return textResponse(200, "ok\n");
  std::string body;
  for (const std::string& p : problems) body += p + "\n";
  return textResponse(503, std::move(body));
}

std::string MetricsEndpoint::databaseReadiness() {
  db::Pool& pool = sources_.pool;
  if (db::Pool::Stats s = pool.stats(); holdingThroughOutage(s)) {
    // An idle pool tries again only for a statement: the probe is one.
    (void)databaseProblem(false);
    return outageText(s, sources_.ledger);
  }
  std::string problem = databaseProblem(true);
  if (problem.empty()) return problem;
  // The probe's wait may have seen the outage begin.
  if (db::Pool::Stats s = pool.stats(); holdingThroughOutage(s)) return outageText(s, sources_.ledger);
  return oneLine(std::move(problem));
}

std::string MetricsEndpoint::databaseProblem(bool wait) {
  db::Pool& pool = sources_.pool;
  std::shared_ptr<Probe::Shot> shot;
  std::shared_ptr<Probe::Shot> previous;
  bool send = false;
  {
    std::lock_guard lock(probe_->mutex);
    bool out = false;
    if (probe_->current) {
      std::lock_guard shotLock(probe_->current->mutex);
      out = !probe_->current->done;
    }
    if (!out) {
      // Busy: the traffic tries the connections, and what it met is known.
      const db::Pool::Stats stats = pool.stats();
      if (stats.waiting > 0 || stats.inUse > 0 || stats.opening > 0) return fromPoolState(pool);
      if (probe_->current) probe_->previous = probe_->current;
      probe_->current = std::make_shared<Probe::Shot>(Clock::now());
      send = true;
    }
    shot = probe_->current;
    previous = probe_->previous;
  }
  if (send) {
    // Never waits here: the pool is idle, far from its submit limit.
    pool.submit({db::Pool::Statement{";", {}}}, [shot](const db::Pool::Outcome& outcome) {
      std::lock_guard lock(shot->mutex);
      shot->done = true;
      if (!outcome) shot->error = outcome.error();
      shot->answered.notify_all();
    });
  }
  if (wait) {
    std::unique_lock lock(shot->mutex);
    shot->answered.wait_for(lock, kProbePatience, [&] { return shot->done; });
  }
  if (auto v = verdict(*shot, pool)) return *v;
  // Out and not yet overdue: the one before says how it last was.
  if (previous) {
    if (auto v = verdict(*previous, pool)) return *v;
  }
  return fromPoolState(pool);
}

}  // namespace api
