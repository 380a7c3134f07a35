#pragma once
// How handler tasks hand their statements to the pool. Safe for concurrent use.

#include <vector>

#include "db/pool.h"
#include "log/logger.h"

namespace api {

// Queues the statements of one report, to run one after another, each in its own
// transaction; a failure of one does not stop the next. Each failure is logged at
// error level with the database's text alone; the affected-row counts are not used.
// Returns without waiting for them (unless the pool's queue is full).
inline void runStatements(logging::Logger& logger, db::Pool& pool, std::vector<db::Pool::Statement> statements) {
  pool.submit(std::move(statements), [&logger](const db::Pool::Outcome& outcome) {
    if (!outcome) logger.error(outcome.error());
  });
}

}  // namespace api
