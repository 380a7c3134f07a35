#include "api/decode_agent_record.h"
#include "api/handlers.h"
#include "api/inventory_json.h"
#include "api/run_statements.h"
#include "shared/records.h"

namespace api {

namespace {

// The JSON text goes in as $1, the agent identifier as $2; one statement per report.
void store(logging::Logger& logger, db::Pool& pool, const char* sql, std::string jsonText, std::string agentId) {
  std::vector<db::Pool::Statement> statements(1);
  statements[0].sql = sql;
  statements[0].params.reserve(2);
  statements[0].params.emplace_back(std::move(jsonText));  // moved: it can be tens of kilobytes
  statements[0].params.emplace_back(std::move(agentId));
  runStatements(logger, pool, std::move(statements));
}

}  // namespace

void handleDisks(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinDisksNats>(payload);
  if (!record) return;
  logger.debug("Disks", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET disks=$1 WHERE agents_agent.agent_id=$2;",
        disksJson(record->Disks), std::move(record->Agentid));
}

void handleWinSvc(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinSvcNats>(payload);
  if (!record) return;
  logger.debug("WinSvc", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET services=$1 WHERE agents_agent.agent_id=$2;",
        servicesJson(record->WinSvcs), std::move(record->Agentid));
}

void handleWMI(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinWMINats>(payload);
  if (!record) return;
  logger.debug("WMI", *record);
  auto text = wmiJson(record->WMI);
  if (!text) {
    logger.error(text.error());
    return;  // the column keeps its old content
  }
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET wmi_detail=$1 WHERE agents_agent.agent_id=$2;",
        std::move(*text), std::move(record->Agentid));
}

}  // namespace api
