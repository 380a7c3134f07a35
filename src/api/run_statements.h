#pragma once
// How handler tasks hand their statements to the pool. Safe for concurrent use.

#include <vector>

#include "api/report_ledger.h"
#include "db/pool.h"
#include "log/logger.h"

namespace api {

// Queues the statements of one report, to run one after another, each in its own
// transaction; a failure of one does not stop the next. Each failure is logged at
// error level with the database's text alone; the affected-row counts are not used.
// The ticket ends with the last outcome: applied when every statement succeeded.
// Returns without waiting for them (unless the pool's queue is full). `keys`: the
// report's order key (its kind and agent) and, for a kind whose reports share
// statements, their builder.
inline void runStatements(logging::Logger& logger, db::Pool& pool, std::vector<db::Pool::Statement> statements,
                          ReportLedger::Ticket ticket, db::Pool::Keys keys) {
  if (statements.empty()) return ticket.end(ReportLedger::End::Applied);
  // The pool calls the completion of one submission in order, one call at a time.
  const std::size_t count = statements.size();
  pool.submit(
      std::move(statements),
      [&logger, ticket, left = count, failed = false](const db::Pool::Outcome& outcome) mutable {
        if (!outcome) {
          logger.error(outcome.error());
          failed = true;
        }
        if (--left == 0) ticket.end(failed ? ReportLedger::End::Failed : ReportLedger::End::Applied);
      },
      std::move(keys));
}

}  // namespace api
