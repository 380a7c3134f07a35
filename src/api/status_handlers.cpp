#include "api/decode_agent_record.h"
#include "api/handlers.h"
#include "shared/records.h"
#include "util/time_point.h"

namespace api {

namespace {

// Runs one statement and logs its failure; the affected-row count is not used.
void run(logging::Logger& logger, db::Pool& pool, std::string_view sql,
         std::initializer_list<db::Param> params) {
  auto result = pool.execute(sql, std::span<const db::Param>(params.begin(), params.size()));
  if (!result) logger.error(result.error());
}

}  // namespace

void handleHello(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::CheckInNats>(payload);
  if (!record) return;
  const util::TimePoint now = util::wallClockNow();
  logger.debug("Hello", *record, now);
  run(logger, pool, "UPDATE agents_agent SET last_seen=$1, version=$2 WHERE agents_agent.agent_id=$3;",
      {now, record->Version, record->Agentid});
}

void handlePublicIP(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::PublicIPNats>(payload);
  if (!record) return;
  logger.debug("Public IP", *record);
  run(logger, pool, "UPDATE agents_agent SET public_ip=$1 WHERE agents_agent.agent_id=$2;",
      {record->PublicIP, record->Agentid});
}

void handleAgentInfo(std::string payload, logging::Logger& logger, db::Pool& pool) {
  auto record = decodeAgentRecord<shared::AgentInfoNats>(payload);
  if (!record) return;
  const shared::AgentInfoNats& r = *record;
  logger.debug("Info", r);

  // Three separate statements, each its own transaction; a failure of one does
  // not stop the next.
  run(logger, pool,
      "UPDATE agents_agent SET hostname=$1, operating_system=$2, plat=$3, total_ram=$4, boot_time=$5, "
      "needs_reboot=$6, logged_in_username=$7 WHERE agents_agent.agent_id=$8;",
      {r.Hostname, r.OS, r.Platform, r.TotalRAM, r.BootTime, r.RebootNeeded, r.Username, r.Agentid});

  if (!r.GoArch.empty()) {
    run(logger, pool, "UPDATE agents_agent SET goarch=$1 WHERE agents_agent.agent_id=$2;",
        {r.GoArch, r.Agentid});
  }

  // "None" is what agents report when nobody is logged in; the last real user stays.
  if (r.Username != "None") {
    logger.debug("Updating last logged in user:", r.Username);
    run(logger, pool, "UPDATE agents_agent SET last_logged_in_user=$1 WHERE agents_agent.agent_id=$2;",
        {r.Username, r.Agentid});
  }
}

}  // namespace api
