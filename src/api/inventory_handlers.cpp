/*
 * Stores a disk, service or WMI inventory as JSON text in one column of the agent's row. Each
 * handler decodes its payload, logs the record and renders the list, then passes text and agent to
 * store(), which queues a single UPDATE. The ticket is ended here on an early return; otherwise it
 * goes to runStatements with the statement.
 */
#include "api/decode_agent_record.h"
#include "api/grouped_statements.h"
#include "api/handlers.h"
#include "api/inventory_json.h"
#include "api/run_statements.h"
#include "shared/records.h"

namespace api {

namespace {

// The JSON text goes in as $1, the agent identifier as $2; one statement per report.
void store(logging::Logger& logger, db::Pool& pool, const char* sql, std::string jsonText, std::string agentId,
           ReportLedger::Ticket ticket) {
  // Built before agentId is moved into the parameters below. Disks of agent "abc" get the key
  // "3abc", so they are ordered only against that agent's other disk reports.
  db::Pool::Keys keys{orderKey(ticket.kind(), agentId), nullptr};
  std::vector<db::Pool::Statement> statements;
  // Moved: the JSON can be tens of kilobytes.
  statements.push_back({sql, db::paramsOf(std::move(jsonText), std::move(agentId))});
  runStatements(logger, pool, std::move(statements), ticket, std::move(keys));
}

}  // namespace

void handleDisks(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinDisksNats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  // Logged while the record is whole: the call below moves Agentid out of it.
  logger.debug("Disks", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET disks=$1 WHERE agents_agent.agent_id=$2;",
        disksJson(record->Disks), std::move(record->Agentid), report.ticket);
}

void handleWinSvc(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinSvcNats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  logger.debug("WinSvc", *record);
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET services=$1 WHERE agents_agent.agent_id=$2;",
        servicesJson(record->WinSvcs), std::move(record->Agentid), report.ticket);
}

void handleWMI(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::WinWMINats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  logger.debug("WMI", *record);
  auto text = wmiJson(record->WMI);
  // A NaN in the WMI data, for instance, ends up here: no statement is queued, so the ticket must
  // be ended by hand.
  if (!text) {
    logger.error(text.error());
    return report.ticket.end(ReportLedger::End::Failed);  // the column keeps its old content
  }
  store(logger, pool, "\n\t\t\t\t\tUPDATE agents_agent SET wmi_detail=$1 WHERE agents_agent.agent_id=$2;",
        std::move(*text), std::move(record->Agentid), report.ticket);
}

}  // namespace api
