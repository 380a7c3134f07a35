/*
 * Feeds hand-built pool events to databaseEventLine and compares the level and text of the log
 * line that comes back, or checks that there is none. Each table row joins an event with a hold
 * time and a number of reports in flight, since all three shape the line. A second table checks
 * the digit grouping of the counts on its own.
 */
#include "api/database_events.h"

#include <gtest/gtest.h>

#include <chrono>

namespace api {
namespace {

using namespace std::chrono_literals;
using Kind = db::Pool::Event::Kind;
using logging::Level;

// An empty error text leaves e.error as default-constructed, so the Reachable rows carry no error
// at all.
db::Pool::Event event(Kind kind, std::string error = "", std::chrono::milliseconds outage = 0ms, int open = 0) {
  db::Pool::Event e;
  e.kind = kind;
  if (!error.empty()) e.error = util::Error(std::move(error));
  e.outage = outage;
  e.open = open;
  return e;
}

TEST(DatabaseEventLine, OutagesAreToldOnlyWhileHoldingRefusalsAlways) {
  const std::string refused =
      "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running on "
      "that host and accepting TCP/IP connections?";
  struct Case {
    db::Pool::Event event;
    std::chrono::seconds wait;
    std::int64_t inFlight;
    std::optional<Level> level;  // none: no line
    std::string message;
  };
  // Durations come out with one decimal: 4210 ms as 4.2 s, 250 ms as 0.2 s, 61 s as 61.0 s. A
  // count of 1 takes the singular "report". The Refused rows print the event's open connections (5
  // and 1), not the 500 reports in flight.
  const Case cases[] = {
      {event(Kind::Unreachable, refused), 60s, 12, Level::Error,
       "Database unreachable, holding reports for up to 60 s: " + refused},
      {event(Kind::Reachable, "", 4210ms), 60s, 8134, Level::Info,
       "Database reachable again after 4.2 s: 8,134 reports held"},
      {event(Kind::Reachable, "", 250ms), 2s, 1, Level::Info, "Database reachable again after 0.2 s: 1 report held"},
      {event(Kind::Reachable, "", 61s), 60s, 1234567, Level::Info,
       "Database reachable again after 61.0 s: 1,234,567 reports held"},
      {event(Kind::Unreachable, refused), 0s, 12, std::nullopt, ""},
      {event(Kind::Reachable, "", 4s), 0s, 12, std::nullopt, ""},
      {event(Kind::Refused, "FATAL:  too many connections for role \"natsapi\"", 0ms, 5), 0s, 500, Level::Error,
       "Database refused a new connection, continuing with 5: FATAL:  too many connections for role \"natsapi\""},
      {event(Kind::Refused, "FATAL:  sorry, too many clients already", 0ms, 1), 60s, 500, Level::Error,
       "Database refused a new connection, continuing with 1: FATAL:  sorry, too many clients already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto line = databaseEventLine(c.event, c.wait, c.inFlight);
    // Fatal on a mismatch: past this point a line that exists implies a level that exists, so
    // *c.level can be read below.
    ASSERT_EQ(line.has_value(), c.level.has_value());
    if (!line) continue;
    EXPECT_EQ(line->level, *c.level);
    EXPECT_EQ(line->message, c.message);
  }
}

TEST(DatabaseEventLine, ThousandsAreSeparatedByCommas) {
  // Covers both sides of the first comma (999 and 1,000), a full leading group that must not start
  // with a comma (100,000), and a minus sign that must not count as a digit.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {8134, "8,134"}, {100000, "100,000"}, {-1234567, "-1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(withThousands(n), text);
}

}  // namespace
}  // namespace api
