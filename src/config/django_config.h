#pragma once
// The service's configuration record and its loading at start-up.

#include <cstdint>
#include <memory>
#include <string>

#include "db/pool.h"
#include "util/error.h"

namespace api {

// One JSON object on disk; every key optional. Key and NatsURL serve the NATS
// link, Host to SSLMode the database connection string; the rest how the
// service runs.
struct DjangoConfig {
  std::string Key;      // "key": NATS password
  std::string NatsURL;  // "natsurl": NATS server list
  std::string User;     // "user"
  std::string Pass;     // "pass"
  std::string Host;     // "host"
  std::int64_t Port = 0;  // "port"
  std::string DBName;   // "dbname"
  std::string SSLMode;  // "sslmode"
  std::int64_t StopTimeout = 30;  // "stop_timeout": seconds an orderly stop may take; 0: no wait
  std::string Queue;    // "queue": NATS queue group; empty: none
  std::string Metrics;  // "metrics": HOST:PORT of the metrics endpoint; empty: none
  std::int64_t DbWait = 0;  // "db_wait": seconds a statement may wait for an unreachable database; 0: none
  // "group_statements": check-ins and public IPs ready together share one statement
  bool GroupStatements = true;
};

inline constexpr const char* kDefaultConfigPath = "/moor/api/brindlemoor/nats-api.conf";

// What GetConfig hands back. On success `pool` is open and tested and `error` is
// none; on failure `pool` is null and `config` is of no further use.
struct LoadedConfig {
  std::shared_ptr<db::Pool> pool;
  DjangoConfig config;
  util::Error error;
};

// Reads the configuration (an empty path selects kDefaultConfigPath when it
// exists), opens the database pool, proves it with one connection (nothing is
// held or retried for it), limits it to 20 open connections and sets how long it
// holds statements (db_wait); the servers' notices go to `notices`. Writes no log
// line. Main thread, at start-up.
[[nodiscard]] LoadedConfig GetConfig(const std::string& path, db::NoticeSink notices = {});

// Parses configuration text into `config` by the reader's rules; exposed for tests.
[[nodiscard]] util::Error parseConfig(std::string_view text, DjangoConfig& config);

}  // namespace api
