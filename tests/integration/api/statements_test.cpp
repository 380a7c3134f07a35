// What reaches the database server: each statement's exact text, sent as an
// unnamed statement, and its parameters in order. Read from the server's own
// statement log, which shows parameters as the values of their inferred types.
// And what the server says beside its answers: its notices, in the log's form.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "payload.h"
#include "service_harness.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Publishes one report of each kind for a single agent, then looks for every expected statement in
// the PostgreSQL log. Each one is searched for on its own, so the order in which the server ran
// them is not checked.
TEST(Statements, EveryReportSendsItsStatementTextExactlyWithTextParameters) {
  ServiceOptions options;
  options.agents = {"s-1"};
  options.logLevel = "info";
  ServiceHarness h(options);
  // ALTER SYSTEM only writes the setting and the reload makes it effective, so both come before
  // the service starts and its statements get logged.
  h.pg().sql("ALTER SYSTEM SET log_statement = 'all'");
  h.pg().sql("SELECT pg_reload_conf()");
  h.startService();

  Publisher& p = h.publisher();
  p.publish("a", "agent-hello", MapPayload().text("agent_id", "s-1").text("version", "2.0.1").build());
  p.publish("a", "agent-publicip", MapPayload().text("agent_id", "s-1").text("public_ip", "203.0.113.5").build());
  // This one report leads to three of the statements below: the main columns, goarch and
  // last_logged_in_user.
  p.publish("a", "agent-agentinfo",
            MapPayload()
                .text("agent_id", "s-1")
                .text("logged_in_username", "alice")
                .text("hostname", "h")
                .text("operating_system", "os")
                .text("plat", "windows")
                .f64("total_ram", 15.6)
                .i64("boot_time", -5)
                .boolean("needs_reboot", true)
                .text("goarch", "amd64")
                .build());
  // These three carry no data besides the agent, and the column parameter is then the JSON text
  // 'null'. An SQL NULL would be logged without quotes.
  p.publish("a", "agent-disks", MapPayload().text("agent_id", "s-1").build());
  p.publish("a", "agent-winsvc", MapPayload().text("agent_id", "s-1").build());
  p.publish("a", "agent-wmi", MapPayload().text("agent_id", "s-1").build());
  p.flush();

  struct Expected {
    const char* statement;
    const char* parameters;  // nullptr: not checked
  };
  // The leading newline and five tabs in the last three are part of the text sent, so they must
  // stay as they are.
  const Expected expected[] = {
      {"UPDATE agents_agent SET last_seen=$1, version=$2 WHERE agents_agent.agent_id=$3;", nullptr},  // time varies
      {"UPDATE agents_agent SET public_ip=$1 WHERE agents_agent.agent_id=$2;", "$1 = '203.0.113.5', $2 = 's-1'"},
      {"UPDATE agents_agent SET hostname=$1, operating_system=$2, plat=$3, total_ram=$4, boot_time=$5, "
       "needs_reboot=$6, logged_in_username=$7 WHERE agents_agent.agent_id=$8;",
       "$1 = 'h', $2 = 'os', $3 = 'windows', $4 = '15.6', $5 = '-5', $6 = 't', $7 = 'alice', $8 = 's-1'"},
      {"UPDATE agents_agent SET goarch=$1 WHERE agents_agent.agent_id=$2;", "$1 = 'amd64', $2 = 's-1'"},
      {"UPDATE agents_agent SET last_logged_in_user=$1 WHERE agents_agent.agent_id=$2;", "$1 = 'alice', $2 = 's-1'"},
      {"\n\t\t\t\t\tUPDATE agents_agent SET disks=$1 WHERE agents_agent.agent_id=$2;", "$1 = 'null', $2 = 's-1'"},
      {"\n\t\t\t\t\tUPDATE agents_agent SET services=$1 WHERE agents_agent.agent_id=$2;",
       "$1 = 'null', $2 = 's-1'"},
      {"\n\t\t\t\t\tUPDATE agents_agent SET wmi_detail=$1 WHERE agents_agent.agent_id=$2;",
       "$1 = 'null', $2 = 's-1'"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.statement);
    // The extended protocol with the unnamed statement logs as "execute <unnamed>";
    // the server's log indents each continuation line with one more tab.
    std::string line = "execute <unnamed>: ";
    // Rebuilds the log's form of the statement: "\n" and five tabs come out as "\n" and six tabs.
    for (const char* c = e.statement; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line += '\t';
    }
    // The closing newline makes the match reach the end of the statement, so a longer text that
    // merely begins the same way does not pass.
    line += '\n';
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(h.pg().logFile()).find(line) != std::string::npos; }, 10s))
        << testsupport::readFile(h.pg().logFile());
    if (e.parameters != nullptr) {
      const std::string log = testsupport::readFile(h.pg().logFile());
      const auto at = log.find(line);
      // Searching from the statement's own position skips the parameters of earlier statements.
      // The label is 21 characters long, hence the offset below.
      const auto detail = log.find("DETAIL:  parameters: ", at);
      ASSERT_NE(detail, std::string::npos);
      const auto end = log.find('\n', detail);
      EXPECT_EQ(log.substr(detail + 21, end - detail - 21), e.parameters);
    }
  }
}

TEST(Statements, TheServersNoticesAreDebugLinesOfTheLog) {
  ServiceOptions options;
  options.agents = {"n-1"};
  options.logLevel = "debug";
  ServiceHarness h(options);
  h.pg().sql(
      "CREATE FUNCTION audit() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE WARNING 'audit %', NEW.agent_id; RETURN NEW; END $$; "
      "CREATE TRIGGER audit BEFORE UPDATE ON agents_agent FOR EACH ROW EXECUTE FUNCTION audit()");
  h.startService();
  h.publisher().publish("a", "agent-hello", MapPayload().text("agent_id", "n-1").text("version", "1").build());
  h.publisher().flush();
  EXPECT_TRUE(h.waitForLog("level=debug msg=\"WARNING: audit n-1\"\n")) << h.serviceLog();
  // The server's word to every session it ends, the free ones included.
  h.pg().stopImmediately();
  EXPECT_TRUE(h.waitForLog("level=debug msg=\"WARNING: terminating connection due to immediate shutdown command\"\n"))
      << h.serviceLog();
  h.service().stop();

  const std::string log = h.serviceLog();
  EXPECT_EQ(log.find("WARNING:  "), std::string::npos) << log;  // the client library's own form
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("time=\"")) << "not in the log's form: " << line;
  }
}

}  // namespace
}  // namespace e2e
