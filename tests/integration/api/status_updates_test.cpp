// Check-ins, public IPs and agent information, from the NATS message to the row.

#include <gtest/gtest.h>

#include "payload.h"
#include "service_harness.h"

namespace e2e {
namespace {

// All tests here share one harness, so rows and the service log carry over from one test to the
// next. Tests that use the same agent (a1b2 or ip-1) therefore reset the row first or write a
// value that no other test writes.
class StatusUpdates : public SharedServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions options;
    options.agents = {"a1b2", "info-1", "info-2", "info-3", "info-4", "info-5", "info-6", "ip-1"};
    startShared(options);
  }
  static void TearDownTestSuite() { stopShared(); }
};

TEST_F(StatusUpdates, CheckInSetsVersionAndLastSeenAndLogsTheRecordWithTheTime) {
  // Both columns start from values the report must replace, so a result left by another test
  // cannot satisfy the wait below.
  h().pg().sql("UPDATE agents_agent SET version = 'old', last_seen = NULL WHERE agent_id = 'a1b2'");
  send("agent-hello", MapPayload().text("agent_id", "a1b2").text("version", "2.0.1").build());
  // The time varies, so the database compares it with its own clock and returns t. The row arrives
  // as one text with | between the columns.
  EXPECT_EQ(h().waitForSql("SELECT version, last_seen > now() - interval '1 minute' FROM agents_agent "
                           "WHERE agent_id = 'a1b2'",
                           "2.0.1|t"),
            "2.0.1|t");
  // The debug line shows the record and the UTC time with its fraction and zone.
  ASSERT_TRUE(h().waitForLog("msg=\"Hello {a1b2 2.0.1} "));
  // Cuts out the one line of this record, so that a zone printed on some other line cannot satisfy
  // the check.
  const std::string log = h().serviceLog();
  const auto at = log.find("msg=\"Hello {a1b2 2.0.1} ");
  const auto lineEnd = log.find('\n', at);
  const std::string line = log.substr(at, lineEnd - at);
  EXPECT_NE(line.find(" +0000 UTC\""), std::string::npos) << line;
}

// A missing version is written as empty text and does not leave 'old' in place. Comparing with ''
// inside the query also rules out NULL, because NULL = '' gives NULL and not t.
TEST_F(StatusUpdates, CheckInWithoutVersionEmptiesTheVersionAndStillSetsLastSeen) {
  h().pg().sql("UPDATE agents_agent SET version = 'old', last_seen = NULL WHERE agent_id = 'a1b2'");
  send("agent-hello", MapPayload().text("agent_id", "a1b2").build());
  EXPECT_EQ(h().waitForSql("SELECT version = '', last_seen IS NOT NULL FROM agents_agent WHERE agent_id = 'a1b2'",
                           "t|t"),
            "t|t");
}

TEST_F(StatusUpdates, PublicIpOverwritesTheColumn) {
  send("agent-publicip", MapPayload().text("agent_id", "ip-1").text("public_ip", "203.0.113.7").build());
  EXPECT_EQ(h().waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'ip-1'", "203.0.113.7"),
            "203.0.113.7");
  EXPECT_TRUE(h().waitForLog("msg=\"Public IP {ip-1 203.0.113.7}\""));
}

// The tests vary only the agent, the user and the architecture. The host name is derived from the
// agent (info-1 gives host-info-1), so a row filled from another agent's report would show.
MapPayload agentInfo(const std::string& agent, const std::string& user, const std::string& goarch) {
  return MapPayload()
      .text("agent_id", agent)
      .text("logged_in_username", user)
      .text("hostname", "host-" + agent)
      .text("operating_system", "Windows 10 Pro")
      .text("plat", "windows")
      .f64("total_ram", 15.6)
      .i64("boot_time", 1714550430)
      .boolean("needs_reboot", true)
      .text("goarch", goarch);
}

// Left open at the end: the caller appends the quoted agent id. The two user columns stand side by
// side, so the expected text shows at once whether they differ.
constexpr const char* kInfoColumns =
    "SELECT hostname, operating_system, plat, total_ram, boot_time, needs_reboot, logged_in_username, "
    "last_logged_in_user, goarch FROM agents_agent WHERE agent_id = ";

TEST_F(StatusUpdates, AgentInfoWritesEveryColumn) {
  send("agent-agentinfo", agentInfo("info-1", "alice", "amd64").build());
  // alice appears twice because a real user goes into both logged_in_username and
  // last_logged_in_user.
  const std::string expected = "host-info-1|Windows 10 Pro|windows|15.6|1714550430|t|alice|alice|amd64";
  EXPECT_EQ(h().waitForSql(std::string(kInfoColumns) + "'info-1'", expected), expected);
  EXPECT_TRUE(h().waitForLog(
      "msg=\"Info {info-1 alice host-info-1 Windows 10 Pro windows 15.6 1714550430 true amd64}\""));
  EXPECT_TRUE(h().waitForLog("msg=\"Updating last logged in user: alice\""));
}

TEST_F(StatusUpdates, UserNoneKeepsTheLastRealUserAndEmptyArchitectureKeepsTheColumn) {
  // bob and arm64 differ from everything in the report, so they appear in the result only if the
  // service left these two columns alone. logged_in_username still takes the text None.
  h().pg().sql("UPDATE agents_agent SET last_logged_in_user = 'bob', goarch = 'arm64' WHERE agent_id = 'info-2'");
  send("agent-agentinfo", agentInfo("info-2", "None", "").build());
  const std::string expected = "host-info-2|Windows 10 Pro|windows|15.6|1714550430|t|None|bob|arm64";
  EXPECT_EQ(h().waitForSql(std::string(kInfoColumns) + "'info-2'", expected), expected);
  EXPECT_EQ(h().serviceLog().find("Updating last logged in user: None"), std::string::npos);
}

TEST_F(StatusUpdates, OnlyTheExactTextNoneCountsAsNobody) {
  struct Case {
    const char* agent;
    const char* user;
  };
  // The near misses differ from None in case, by a trailing space or by being empty. Each counts
  // as a user and must replace bob, which is put back before every report.
  for (const Case& c : {Case{"info-3", "none"}, Case{"info-4", "NONE"}, Case{"info-5", "None "}, Case{"info-6", ""}}) {
    SCOPED_TRACE(c.user);
    h().pg().sql(std::string("UPDATE agents_agent SET last_logged_in_user = 'bob' WHERE agent_id = '") + c.agent + "'");
    send("agent-agentinfo", agentInfo(c.agent, c.user, "amd64").build());
    // Both columns must hold the same text: none gives "none|none", and the empty user gives just
    // "|".
    const std::string expected = std::string(c.user) + "|" + c.user;
    EXPECT_EQ(h().waitForSql(std::string("SELECT logged_in_username, last_logged_in_user FROM agents_agent "
                                         "WHERE agent_id = '") + c.agent + "'",
                             expected),
              expected);
  }
}

TEST_F(StatusUpdates, UnknownAgentAndUndecodablePayloadChangeNothingAndLogNoError) {
  // A fingerprint of the table: every row as text, joined in id order and hashed, so a change in
  // any column changes it. Without the ORDER BY the same rows could hash differently. The
  // readiness-probe row is left out both times.
  const std::string before = h().pg().sql("SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM agents_agent t "
                                          "WHERE agent_id <> 'readiness-probe'");
  send("agent-publicip", MapPayload().text("agent_id", "nobody").text("public_ip", "198.51.100.1").build());
  // Two payloads that cannot be decoded as a report: a single byte and nothing at all.
  send("agent-publicip", std::string("\xc1", 1));
  send("agent-hello", "");
  // A later report proves that the earlier ones have been handled.
  send("agent-publicip", MapPayload().text("agent_id", "nobody").text("public_ip", "198.51.100.2").build());
  // The address ends in .2 where the first report's ends in .1, so this wait cannot be satisfied
  // by the earlier line.
  ASSERT_TRUE(h().waitForLog("Public IP {nobody 198.51.100.2}"));
  EXPECT_EQ(h().pg().sql("SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM agents_agent t "
                         "WHERE agent_id <> 'readiness-probe'"),
            before);
  // The log is shared by the suite, so an error logged by a test that ran before this one fails
  // the check too.
  EXPECT_EQ(h().serviceLog().find("level=error"), std::string::npos) << h().serviceLog();
}

TEST_F(StatusUpdates, OtherReplyTextsAreIgnored) {
  // Each label misses agent-hello by case, a trailing space, an extra letter or missing text, so
  // matching by prefix or without regard to case would be noticed.
  for (const char* label : {"Agent-hello", "agent-hello ", "agent-hellox", "", "agent"}) {
    SCOPED_TRACE(label);
    h().publisher().publish("agents", label, MapPayload().text("agent_id", "ip-1").text("public_ip", "x").build());
  }
  h().publisher().flush();
  // A valid report sent after the ignored ones shows that the service still handles messages. Its
  // address differs from the one PublicIpOverwritesTheColumn writes to the same row.
  send("agent-publicip", MapPayload().text("agent_id", "ip-1").text("public_ip", "203.0.113.9").build());
  EXPECT_EQ(h().waitForSql("SELECT public_ip FROM agents_agent WHERE agent_id = 'ip-1'", "203.0.113.9"),
            "203.0.113.9");
  EXPECT_EQ(h().serviceLog().find("Public IP {ip-1 x}"), std::string::npos);
}

// A column that refuses a value fails only its own statement.
TEST(StatusUpdateFailures, FailedAgentInfoStatementIsLoggedAndTheNextStatementsStillRun) {
  ServiceOptions options;
  options.agents = {"info-9"};
  // The CHECK on hostname lets a report make one statement fail while the others stay valid.
  // PostgreSQL names the constraint agents_agent_hostname_check by itself, and the log is searched
  // for that name below.
  options.schema = std::string(
      "CREATE TABLE agents_agent (id bigserial PRIMARY KEY, agent_id varchar(200) UNIQUE, "
      "version text, last_seen timestamptz, public_ip text, "
      "hostname text CHECK (hostname <> 'refused'), operating_system text, plat text, total_ram double precision, "
      "boot_time bigint, needs_reboot boolean, logged_in_username text, last_logged_in_user text, goarch text, "
      "disks jsonb, services jsonb, wmi_detail jsonb)");
  options.logLevel = "info";
  ServiceHarness h(options);
  h.startService();
  h.publisher().publish("agents", "agent-agentinfo",
                        MapPayload()
                            .text("agent_id", "info-9")
                            .text("logged_in_username", "carol")
                            .text("hostname", "refused")
                            .text("goarch", "386")
                            .build());
  h.publisher().flush();
  // hostname and logged_in_username are set by the same refused statement, so both stay NULL.
  // goarch and last_logged_in_user have statements of their own and still arrive, which gives
  // t|386|carol|t.
  EXPECT_EQ(h.waitForSql("SELECT hostname IS NULL, goarch, last_logged_in_user, logged_in_username IS NULL "
                         "FROM agents_agent WHERE agent_id = 'info-9'",
                         "t|386|carol|t"),
            "t|386|carol|t");
  ASSERT_TRUE(h.waitForLog("level=error"));
  const std::string log = h.serviceLog();
  EXPECT_NE(log.find("agents_agent_hostname_check"), std::string::npos) << log;
  // At the default level nothing but the error appears.
  EXPECT_EQ(log.find("level=debug"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
