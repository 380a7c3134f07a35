#include "api/grouped_statements.h"

#include <array>
#include <cstddef>

namespace api {

namespace {

// The locking CTE runs first, as the filter's InitPlan (a SELECT ... FOR UPDATE in
// a WITH clause that the statement never reads is never run at all): it takes
// each row by the index, in agent_id order, whatever the plan would make of a
// join. NO KEY UPDATE is the lock the UPDATE itself takes, so nothing waits for it
// that would not wait anyway. The update finds its rows by agent_id = ANY, which
// the index serves however many dead versions of the rows a burst has left.
#define NATSAPI_LOCK_ROWS_IN_ORDER                                                                       \
  "l AS (SELECT r.agent_id FROM (SELECT agent_id FROM v ORDER BY agent_id) AS s, "                     \
  "LATERAL (SELECT agent_id FROM agents_agent WHERE agent_id = s.agent_id FOR NO KEY UPDATE) AS r) "

constexpr const char* kCheckInSql =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::timestamptz[], $3::text[]) AS u(agent_id, last_seen, version)), "
    NATSAPI_LOCK_ROWS_IN_ORDER
    "UPDATE agents_agent AS a SET last_seen = v.last_seen, version = v.version FROM v "
    "WHERE a.agent_id = ANY($1::text[]) AND a.agent_id = v.agent_id AND (SELECT count(*) FROM l) >= 0";

constexpr const char* kPublicIpSql =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::text[]) AS u(agent_id, public_ip)), "
    NATSAPI_LOCK_ROWS_IN_ORDER
    "UPDATE agents_agent AS a SET public_ip = v.public_ip FROM v "
    "WHERE a.agent_id = ANY($1::text[]) AND a.agent_id = v.agent_id AND (SELECT count(*) FROM l) >= 0";

#undef NATSAPI_LOCK_ROWS_IN_ORDER

// One array per parameter of the grouped statement, each made of one parameter
// of the single statements: the grouped $k takes their $(columns[k-1] + 1).
template <std::size_t N>
class ArrayUpdate final : public db::Pool::GroupBuilder {
 public:
  ArrayUpdate(const char* sql, std::array<std::size_t, N> columns) : sql_(sql), columns_(columns) {}

  std::size_t maxMembers() const override { return kMaxReportsPerStatement; }

  Built build(std::span<const Member> members) const override {
    Built out;
    out.sql = sql_;
    std::vector<std::string_view> elements;
    elements.reserve(members.size());
    for (const std::size_t column : columns_) {
      elements.clear();
      for (const Member& m : members) elements.push_back(m.params[column]);
      out.params.push_back(textArray(elements));
    }
    return out;
  }

 private:
  const char* sql_;
  std::array<std::size_t, N> columns_;
};

}  // namespace

// Single statements: check-in ($1 time, $2 version, $3 agent), public IP ($1 address, $2 agent).
const db::Pool::GroupBuilder& checkInGroup() {
  static const ArrayUpdate<3> builder(kCheckInSql, {2, 0, 1});
  return builder;
}

const db::Pool::GroupBuilder& publicIpGroup() {
  static const ArrayUpdate<2> builder(kPublicIpSql, {1, 0});
  return builder;
}

std::string orderKey(ReportKind kind, std::string_view agentId) {
  std::string key;
  key.reserve(agentId.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
  key.append(agentId);
  return key;
}

std::string textArray(const std::vector<std::string_view>& elements) {
  std::size_t size = 2;
  for (const auto e : elements) size += e.size() + 3;
  std::string out;
  out.reserve(size + size / 16);
  out.push_back('{');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (const char c : elements[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace api
