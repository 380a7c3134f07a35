#include "api/decode_agent_record.h"
#include "api/grouped_statements.h"
#include "api/handlers.h"
#include "api/run_statements.h"
#include "shared/records.h"
#include "util/time_point.h"

namespace api {

namespace {

using Statements = std::vector<db::Pool::Statement>;

}  // namespace

void handleHello(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::CheckInNats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  const util::TimePoint now = util::wallClockNow();
  logger.debug("Hello", *record, now);
  db::Pool::Keys keys{orderKey(ReportKind::Hello, record->Agentid),
                      report.shareStatements ? &checkInGroup() : nullptr};
  Statements statements;
  statements.push_back({"UPDATE agents_agent SET last_seen=$1, version=$2 WHERE agents_agent.agent_id=$3;",
                        db::paramsOf(now, std::move(record->Version), std::move(record->Agentid))});
  runStatements(logger, pool, std::move(statements), report.ticket, std::move(keys));
}

void handlePublicIP(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::PublicIPNats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  logger.debug("Public IP", *record);
  db::Pool::Keys keys{orderKey(ReportKind::PublicIP, record->Agentid),
                      report.shareStatements ? &publicIpGroup() : nullptr};
  Statements statements;
  statements.push_back({"UPDATE agents_agent SET public_ip=$1 WHERE agents_agent.agent_id=$2;",
                        db::paramsOf(std::move(record->PublicIP), std::move(record->Agentid))});
  runStatements(logger, pool, std::move(statements), report.ticket, std::move(keys));
}

void handleAgentInfo(Report report, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::AgentInfoNats>(report.payload);
  if (!record) return report.ticket.end(ReportLedger::End::Undecodable);
  const shared::AgentInfoNats& r = *record;
  logger.debug("Info", r);

  // Up to three separate statements, each its own transaction, run in this order.
  Statements statements;
  statements.push_back(
      {"UPDATE agents_agent SET hostname=$1, operating_system=$2, plat=$3, total_ram=$4, boot_time=$5, "
       "needs_reboot=$6, logged_in_username=$7 WHERE agents_agent.agent_id=$8;",
       {r.Hostname, r.OS, r.Platform, r.TotalRAM, r.BootTime, r.RebootNeeded, r.Username, r.Agentid}});

  if (!r.GoArch.empty()) {
    statements.push_back({"UPDATE agents_agent SET goarch=$1 WHERE agents_agent.agent_id=$2;", {r.GoArch, r.Agentid}});
  }

  // "None" is what agents report when nobody is logged in; the last real user stays.
  if (r.Username != "None") {
    logger.debug("Updating last logged in user:", r.Username);
    statements.push_back(
        {"UPDATE agents_agent SET last_logged_in_user=$1 WHERE agents_agent.agent_id=$2;", {r.Username, r.Agentid}});
  }
  runStatements(logger, pool, std::move(statements), report.ticket,
                {orderKey(ReportKind::AgentInfo, r.Agentid), nullptr});
}

}  // namespace api
