#pragma once
// Check-ins and public IPs that are ready together share one UPDATE over arrays
// (the pool decides which, see db::Pool::Keys). Each builder takes the handlers'
// single statements of its kind, their parameters in the order the handlers give
// them, and makes one statement whose text is the same whatever the group's size.
// The rows are locked in agent_id order before they are updated, so that two such
// statements over the same agents wait for each other instead of deadlocking,
// whatever order their arrays and their plans take. Safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "api/report_kind.h"
#include "db/pool.h"

namespace api {

// At most this many reports in one statement.
inline constexpr std::size_t kMaxReportsPerStatement = 1000;

const db::Pool::GroupBuilder& checkInGroup();
const db::Pool::GroupBuilder& publicIpGroup();

// What orders a report against the others: its kind and its agent.
std::string orderKey(ReportKind kind, std::string_view agentId);

// The text form of a one-dimensional array of texts: every element quoted, with
// backslashes and double quotes escaped.
std::string textArray(const std::vector<std::string_view>& elements);

}  // namespace api
