#include "api/svc.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "api/database_events.h"
#include "api/dispatch.h"
#include "api/lifecycle.h"
#include "api/metrics_endpoint.h"
#include "api/report_ledger.h"
#include "api/task_executor.h"
#include "config/django_config.h"
#include "nats/connection.h"

namespace api {

namespace {

using namespace std::chrono_literals;

// Handler tasks decode and encode, then queue their statements on the pool and
// end; the pool's own thread waits for the database. Twenty run at once, as many
// as the pool has connections, so a burst of large inventories keeps them all fed.
constexpr std::size_t kWorkers = 20;

// How long /healthz gives the NATS link thread and the pool's I/O thread to answer.
constexpr std::chrono::milliseconds kLivenessPatience{1000};
constexpr const char* kStalled = "stalled: the NATS link thread or the database pool's I/O thread does not answer";

}  // namespace

std::vector<nats::Option> setupNatsOptions(const std::string& key) {
  return {
      nats::withName("Brindlemoor"),
      nats::withUserInfo("brindlemoor", key),
      nats::withReconnectWait(2s),
      nats::withRetryOnFailedConnect(true),
      nats::withMaxReconnects(-1),
      nats::withReconnectBufSize(-1),
  };
}

void Svc(logging::Logger& logger, const std::string& configPath) {
  logger.debug("Starting Svc()");
  // Before any thread starts, so that every thread leaves the stop signals to it.
  static Lifecycle life(logger);

  // A server's notices (a warning, the word that it is shutting down) are no
  // failure of the service's own: lines for whoever debugs, in the log's form.
  LoadedConfig loaded = GetConfig(configPath, [&logger](std::string_view notice) { logger.debug(notice); });
  if (loaded.error) logger.fatal(loaded.error);
  // Reports and their tickets point into the ledger: it lives until the process ends.
  static ReportLedger ledger;
  auto executor = std::make_unique<TaskExecutor>(kWorkers);
  std::shared_ptr<db::Pool> pool = std::move(loaded.pool);
  // Outages and refused connections, as the pool meets them; the reports held
  // through an outage are those in flight when it ends.
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(pool->stats().holdFor);
  pool->setObserver([&logger, wait](const db::Pool::Event& event) {
    if (auto line = databaseEventLine(event, wait, ledger.inFlight())) logger.log(line->level, line->message);
  });

  std::vector<nats::Option> options = setupNatsOptions(loaded.config.Key);
  options.push_back(nats::withClosedHandler([] { life.linkClosed(); }));

  auto connected = nats::Connection::connect(loaded.config.NatsURL, options);
  if (!connected) logger.fatal(connected.error());
  std::shared_ptr<nats::Connection> connection = std::move(*connected);

  auto metrics = MetricsEndpoint::start(
      loaded.config.Metrics,
      {ledger, *pool, *connection,
       [] { return life.alive(kLivenessPatience) ? std::string() : std::string(kStalled); },
       [] { return life.stopping(); }});
  if (!metrics) logger.fatal(metrics.error());

  // The stop owns and closes these, on this thread, once the subscription is
  // drained; until then the references below stay good.
  TaskExecutor& tasks = *executor;
  db::Pool& statements = *pool;
  nats::Connection& link = *connection;
  life.subscribing(
      Lifecycle::Parts{std::move(*metrics), std::move(executor), std::move(pool), std::move(connection)}, ledger,
      loaded.config.StopTimeout);

  const bool share = loaded.config.GroupStatements;
  auto sid = link.queueSubscribe(
      "*", loaded.config.Queue,
      [&logger, &statements, &tasks, share](nats::Message&& message) {
        dispatchAgentMessage(logger, statements, tasks, ledger, std::move(message), share);
      },
      [&logger, &statements, &tasks, share](std::span<nats::Message> messages) {
        return dispatchAtOnce(logger, statements, tasks, ledger, messages, share);
      });
  if (!sid) logger.fatal(sid.error());
  life.subscribed(*sid);
  const util::Error flushed = link.flush(10s);
  if (auto err = link.lastError(); err) logger.fatal(err);
  life.run(flushed);
}

}  // namespace api
