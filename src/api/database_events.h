#pragma once
// The log lines for what the database pool tells of the database's
// reachability. Pure functions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "log/level.h"

namespace api {

struct LogLine {
  logging::Level level;
  std::string message;
};

// The line for one of the pool's events, or none. An outage is told (when it
// begins, with its first error, and when it ends, with the reports then in
// flight, held through it) only while the pool holds statements (`wait` above
// zero); without holding, each report's failure is its own line. A refused
// connection is told whatever the wait.
std::optional<LogLine> databaseEventLine(const db::Pool::Event& event, std::chrono::seconds wait,
                                         std::int64_t reportsInFlight);

// 8134 as "8,134".
std::string withThousands(std::int64_t n);

}  // namespace api
