#pragma once
// The handler tasks: one per recognised report. Each owns its payload, decodes
// it, writes the report's debug line and hands its UPDATE statements to the pool,
// which runs them one after another and logs each failure at error level with the
// database's text alone (runStatements). A payload that does not decode is dropped
// without a trace. Safe to run concurrently.

#include <string>

#include "db/pool.h"
#include "log/logger.h"

namespace api {

void handleHello(std::string payload, logging::Logger& logger, db::Pool& pool);
void handlePublicIP(std::string payload, logging::Logger& logger, db::Pool& pool);
void handleAgentInfo(std::string payload, logging::Logger& logger, db::Pool& pool);
void handleDisks(std::string payload, logging::Logger& logger, db::Pool& pool);
void handleWinSvc(std::string payload, logging::Logger& logger, db::Pool& pool);
void handleWMI(std::string payload, logging::Logger& logger, db::Pool& pool);

}  // namespace api
