#include "api/decode_agent_record.h"
#include "api/handlers.h"
#include "api/inventory_json.h"
#include "shared/records.h"

namespace api {

namespace {

// The JSON text goes in as $1, the agent identifier as $2; one statement per report.
void store(logging::Logger& logger, db::Pool& pool, std::string_view sql, std::string jsonText,
           const std::string& agentId) {
  const db::Param params[] = {std::move(jsonText), agentId};
  auto result = pool.execute(sql, params);
  if (!result) logger.error(result.error());
}

}  // namespace

void handleDisks(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinDisksNats>(payload);
  if (!record) return;
  logger.debug("Disks", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET disks=$1 WHERE agents_agent.agent_id=$2;",
        disksJson(record->Disks), record->Agentid);
}

void handleWinSvc(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinSvcNats>(payload);
  if (!record) return;
  logger.debug("WinSvc", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET services=$1 WHERE agents_agent.agent_id=$2;",
        servicesJson(record->WinSvcs), record->Agentid);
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
        std::move(*text), record->Agentid);
}

}  // namespace api
