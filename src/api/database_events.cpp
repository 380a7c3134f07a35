/*
 * Turns a database pool event into the log line to write for it, or into nothing when the event
 * calls for none, with counts grouped by thousands.
 */
#include "api/database_events.h"

#include <cstdio>

namespace api {

std::string withThousands(std::int64_t n) {
  const std::string digits = std::to_string(n);
  // Working on the text avoids negating n, which would overflow for the smallest 64-bit value.
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (std::size_t i = sign; i < digits.size(); ++i) {
    // A comma precedes a digit when a multiple of three digits remains: 1234567 gets one at i = 1
    // (6 left) and i = 4 (3 left). The i > sign test keeps -123456 from becoming -,123456.
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<LogLine> databaseEventLine(const db::Pool::Event& event, std::chrono::seconds wait,
                                         std::int64_t reportsInFlight) {
  using Kind = db::Pool::Event::Kind;
  switch (event.kind) {
    case Kind::Unreachable:
      // Without a positive wait the text about holding reports would be untrue, so no line is
      // given.
      if (wait.count() <= 0) return std::nullopt;
      return LogLine{logging::Level::Error, "Database unreachable, holding reports for up to " +
                                                std::to_string(wait.count()) + " s: " + event.error.message()};
    case Kind::Reachable: {
      if (wait.count() <= 0) return std::nullopt;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(event.outage).count());
      return LogLine{logging::Level::Info, std::string("Database reachable again after ") + seconds + " s: " +
                                               withThousands(reportsInFlight) +
                                               (reportsInFlight == 1 ? " report held" : " reports held")};
    }
    // Reported whatever the wait, unlike the two outage events.
    case Kind::Refused:
      return LogLine{logging::Level::Error, "Database refused a new connection, continuing with " +
                                                std::to_string(event.open) + ": " + event.error.message()};
  }
  return std::nullopt;
}

}  // namespace api
