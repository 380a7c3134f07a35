#pragma once
// The handler tasks: one per recognised report. Each owns its payload, decodes
// it, writes the report's debug line and hands its UPDATE statements to the pool,
// which runs them one after another and logs each failure at error level with the
// database's text alone (runStatements). A payload that does not decode is dropped
// without a trace. Each report's ticket is ended once: undecodable, or applied or
// failed once every statement has its outcome. Each report's statements carry
// its order key (kind and agent): two reports of one agent and kind never run at
// once, and run in the order the handlers queued them. Check-ins and public IPs
// may share a statement with others of their kind (grouped_statements.h) unless
// the report says otherwise. Safe to run concurrently.

#include <string>

#include "api/report_ledger.h"
#include "db/pool.h"
#include "log/logger.h"

namespace api {

// One received report on its way to the database.
struct Report {
  std::string payload;
  ReportLedger::Ticket ticket;
  bool shareStatements;  // may share a statement with others of its kind
};

void handleHello(Report report, logging::Logger& logger, db::Pool& pool);
void handlePublicIP(Report report, logging::Logger& logger, db::Pool& pool);
void handleAgentInfo(Report report, logging::Logger& logger, db::Pool& pool);
void handleDisks(Report report, logging::Logger& logger, db::Pool& pool);
void handleWinSvc(Report report, logging::Logger& logger, db::Pool& pool);
void handleWMI(Report report, logging::Logger& logger, db::Pool& pool);

}  // namespace api
