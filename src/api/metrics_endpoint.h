#pragma once
// The service's monitoring endpoint: GET /metrics (Prometheus text), /healthz
// and /readyz on the configured address, served on threads of its own. Every
// figure is read at request time from the ledger, the pool and the NATS
// connection; the report path never waits for the endpoint.
//
// /healthz: 200 "ok" while the process is alive and its threads make progress,
// else 503 with what stalls. /readyz: 200 "ok" while the subscription is live on
// a connected link and the database is reachable, else 503 with one reason per
// line: "stopping", "nats: reconnecting to HOST:PORT", "database: <error>"; while
// the pool holds statements through an outage, "database: unreachable for 4 s,
// holding 8134 reports" (the reports in flight), and nats_api_db_reachable is 0.
//
// The database is reachable when its pool, busy, has a connection open or made
// its latest connection attempt without error; an idle pool is asked with one
// empty statement (one at a time, answered within kProbePatience), since its free
// connections may have been closed by a server that has since stopped. A scrape
// sends such a probe too but does not wait for it: nats_api_db_reachable
// reports the latest answer.
//
// Threads: start() on the main thread; requests are answered on the HTTP
// server's workers, several at once, reading sources that are safe for
// concurrent use. The providers must be too.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/report_ledger.h"
#include "db/pool.h"
#include "http/server.h"
#include "nats/connection.h"
#include "util/error.h"

namespace api {

struct MetricsSources {
  const ReportLedger& ledger;
  db::Pool& pool;
  const nats::Connection& connection;
  // What stalls ("nats link thread stalled"), or empty while every thread
  // makes progress. Empty function: always alive.
  std::function<std::string()> stalled;
  // True once an orderly stop has begun. Empty function: never.
  std::function<bool()> stopping;
};

inline constexpr std::chrono::milliseconds kProbePatience{2000};

class MetricsEndpoint {
 public:
  // Empty address text: nothing listens, and the result holds null. Otherwise
  // binds and serves; the error names the address ("metrics: cannot listen on
  // "...": Address already in use").
  [[nodiscard]] static util::Result<std::unique_ptr<MetricsEndpoint>> start(std::string_view address,
                                                                            MetricsSources sources);
  // The same on a parsed address; port 0 takes one the kernel picks (tests).
  [[nodiscard]] static util::Result<std::unique_ptr<MetricsEndpoint>> start(const http::ListenAddress& address,
                                                                            MetricsSources sources);
  ~MetricsEndpoint();

  int port() const { return server_->port(); }

  // The three responses, as served.
  http::Response metrics();
  http::Response health() const;
  http::Response readiness();

  struct Probe;

 private:
  explicit MetricsEndpoint(MetricsSources sources);
  // Empty while the database is reachable, else why not. wait: for an answer
  // to the probe, up to kProbePatience; else the latest answer is taken.
  std::string databaseProblem(bool wait);
  // /readyz's reason for the database, one line, or empty.
  std::string databaseReadiness();

  MetricsSources sources_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<http::Server> server_;  // last: stopped before the rest goes
};

}  // namespace api
