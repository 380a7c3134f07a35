// TLS modes against servers with and without TLS, the Unix socket, client encoding.

#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"
#include "support/test_ca.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;
using testsupport::PgServerOptions;

// Rows returned: 1 when the session runs over TLS, 0 when not.
constexpr const char* kTlsProbe = "SELECT 1 FROM pg_stat_ssl WHERE pid = pg_backend_pid() AND ssl";

// An expected text other than the exact words "tls" and "plain" makes the row a failure case, so
// the statement must then fail with an error containing that text.
struct ModeCase {
  std::string sslmode;
  std::string host;      // empty: 127.0.0.1
  std::string expected;  // "tls", "plain", or a piece of the expected error
};

// Makes a new pool for each case, so the environment variables set by the caller at the time of
// the call are the ones under test. A failed ASSERT leaves only this function: the remaining cases
// are skipped, but the calling test goes on.
void checkModes(const PgServer& pg, const std::vector<ModeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("sslmode=" + c.sslmode + " host=" + (c.host.empty() ? pg.host() : c.host));
    // Making the pool succeeds even for a mode that is refused; the error comes out of the first
    // statement.
    auto pool = makePool(db::buildConnString(settingsFor(pg, c.sslmode, c.host)));
    ASSERT_TRUE(pool);
    auto r = pool->execute(kTlsProbe, {});
    if (c.expected == "tls" || c.expected == "plain") {
      ASSERT_TRUE(r) << r.error().message();
      // The row count carries the answer: a plain session is a successful statement with 0 rows,
      // not an error.
      EXPECT_EQ(*r, c.expected == "tls" ? 1 : 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
      // Whatever went wrong, the error text must not give away the password.
      EXPECT_EQ(r.error().message().find(pg.password()), std::string::npos);
    }
  }
}

const std::string kNoTls = "server does not support SSL, but SSL was required";
// Starts with the closing quote of the rejected mode, so a case puts its own beginning in front:
// "invalid sslmode \"prefer" + kBadMode. It has to be a std::string for that + to compile.
const std::string kBadMode = "\": accepted values are disable, require, verify-ca, verify-full";

// An empty mode must act like "require" and fail here rather than fall back to plain text.
// "prefer" and "allow", which libpq itself knows, are refused by name.
TEST(PoolTransportTest, ModesAgainstAServerWithoutTls) {
  PgServer pg;
  checkModes(pg, {
                     {"disable", "", "plain"},
                     {"require", "", kNoTls},
                     {"", "", kNoTls},
                     {"verify-ca", "", kNoTls},
                     {"verify-full", "", kNoTls},
                     {"prefer", "", "invalid sslmode \"prefer" + kBadMode},
                     {"allow", "", "invalid sslmode \"allow" + kBadMode},
                 });
}

// The same server is tried under two trusted roots. "require" must succeed under both, as it
// encrypts without checking the chain, while the verifying modes must succeed only under the root
// that signed the server's certificate.
TEST(PoolTransportTest, ModesAgainstAServerWithTls) {
  PgServerOptions opts;
  opts.tls = true;
  // The second loopback address reaches the same server under a name its certificate lacks, which
  // is what tells verify-ca from verify-full.
  opts.listenAddresses = "127.0.0.1,127.0.0.2";
  PgServer pg(opts);
  testsupport::TempDir otherDir;
  auto otherCa = testsupport::makeTestCertificates(otherDir, "other");

  {
    ScopedEnv trust("SSL_CERT_FILE", pg.caFile());
    checkModes(pg, {
                       {"disable", "", "plain"},
                       {"require", "", "tls"},
                       {"", "", "tls"},
                       {"verify-ca", "", "tls"},
                       {"verify-full", "", "tls"},
                       {"verify-full", "localhost", "tls"},
                       // Not among the certificate's names: only the chain is checked.
                       {"verify-ca", "127.0.0.2", "tls"},
                       {"verify-full", "127.0.0.2", "does not match host name \"127.0.0.2\""},
                       {"prefer", "", "invalid sslmode \"prefer" + kBadMode},
                   });
  }
  {
    // This authority did not sign the server's certificate, so any mode that checks the chain has
    // to fail in this block.
    ScopedEnv trust("SSL_CERT_FILE", otherCa.caFile);
    // The client's own fallback root file must not turn "require" into verification.
    ScopedEnv rootcert("PGSSLROOTCERT", otherCa.caFile);
    checkModes(pg, {
                       {"require", "", "tls"},
                       {"", "", "tls"},
                       {"verify-ca", "", "certificate verify failed"},
                       {"verify-full", "", "certificate verify failed"},
                   });
  }
}

TEST(PoolTransportTest, UnixSocketNeverUsesTlsEvenWithVerifyFull) {
  PgServerOptions opts;
  opts.tls = true;
  PgServer pg(opts);
  // Verification could not even start: the root file does not exist.
  ScopedEnv trust("SSL_CERT_FILE", "/nonexistent/ca.pem");
  // The last case goes over TCP with the same settings and fails on the missing root file. That
  // shows the socket cases passed because TLS was never tried, not because the file was ignored.
  checkModes(pg, {
                     {"verify-full", pg.socketDir(), "plain"},
                     {"require", pg.socketDir(), "plain"},
                     {"verify-full", "", "root certificate file \"/nonexistent/ca.pem\" does not exist"},
                 });
}

TEST(PoolTransportTest, SessionsSpeakUtf8WhateverTheEnvironmentSays) {
  PgServer pg;
  // libpq takes its client encoding from this variable unless the connection sets one itself, so
  // it has to be in place before the pool connects.
  ScopedEnv latin1("PGCLIENTENCODING", "LATIN1");
  auto pool = makePool(pg);
  auto enc = pool->execute("SELECT 1 WHERE current_setting('client_encoding') = 'UTF8'", {});
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(*enc, 1);

  // Valid in LATIN1, not in UTF-8: the server refuses it.
  auto bad = pool->execute("SELECT $1::text", {std::string("caf\xe9")});
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, so it cannot end a text. A session left in
  // LATIN1 would have accepted it as an accented e.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid byte sequence for encoding \"UTF8\": 0xe9"), std::string::npos)
      << bad.error().message();
  // The SQL side spells the letter as an ASCII escape, so the comparison does not itself depend on
  // the encoding being tested.
  auto good = pool->execute("SELECT 1 WHERE $1::text = U&'caf\\00E9'", {std::string("caf\xc3\xa9")});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, 1);
  // All three statements ran on one connection, so the encoding read first is the one the others
  // met, and the refused value did not cost the session.
  EXPECT_EQ(pool->stats().openedTotal, 1);
}

// If the quoting in the connection string broke, the tail of this password would be read as a
// setting of its own, and "sslmode=require" would fail against this server without TLS.
TEST(PoolTransportTest, PasswordWithBlanksQuotesAndBackslashesLogsIn) {
  PgServerOptions opts;
  opts.password = "it's a \\ pass sslmode=require";
  PgServer pg(opts);
  auto pool = makePool(pg, "disable");
  auto r = pool->execute(kTlsProbe, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);

  // The counter-check: a server that let everybody in would make the login above prove nothing.
  auto wrong = settingsFor(pg, "disable");
  wrong.password = "not it";
  auto refused = makePool(db::buildConnString(wrong));
  util::Error err = refused->ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("password authentication failed for user \"natsapi\""), std::string::npos)
      << err.message();
}

}  // namespace
