#include "api/svc.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "api/dispatch.h"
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

  LoadedConfig loaded = GetConfig(configPath);
  if (loaded.error) logger.fatal(loaded.error);
  // The pool, the executor and the connection live until the process ends.
  static const std::shared_ptr<db::Pool> pool = std::move(loaded.pool);
  static TaskExecutor executor(kWorkers);
  static ReportLedger ledger;
  static std::atomic<bool> closedForGood{false};

  std::vector<nats::Option> options = setupNatsOptions(loaded.config.Key);
  options.push_back(nats::withClosedHandler([] {
    closedForGood = true;
    closedForGood.notify_all();
  }));

  auto connected = nats::Connection::connect(loaded.config.NatsURL, options);
  if (!connected) logger.fatal(connected.error());
  static const std::shared_ptr<nats::Connection> connection = std::move(*connected);

  // Alive and not stopping until the lifecycle can tell otherwise.
  static const auto metrics = MetricsEndpoint::start(
      loaded.config.Metrics,
      {ledger, *pool, *connection, [] { return std::string(); }, [] { return false; }});
  if (!metrics) logger.fatal(metrics.error());

  (void)connection->subscribe("*", [&logger](nats::Message&& message) {
    dispatchAgentMessage(logger, *pool, executor, ledger, std::move(message));
  });
  (void)connection->flush(10s);
  if (auto err = connection->lastError(); err) logger.fatal(err);

  // Parked. A link closed for good never reopens, so end with its error and let
  // the supervisor start a fresh process instead of idling without input.
  closedForGood.wait(false);
  util::Error err = connection->lastError();
  if (err) logger.fatal(err);
  logger.fatal("nats: connection closed");
}

}  // namespace api
