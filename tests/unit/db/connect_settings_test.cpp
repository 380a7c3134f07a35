/*
 * Runs connection strings through the two steps that come before a connection, db::parseConnString
 * and then db::connectKeywords, and checks the keywords that come out. The resolve helper chains
 * the steps and reports the first failure as text, so a test can compare either a keyword map or
 * an exact message. The last test covers the default trusted roots path, which depends on the
 * process environment and therefore has to put it back.
 */
#include "db/connect_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>


namespace {

std::map<std::string, std::string> resolve(const std::string& conninfo, std::string* error) {
  auto parsed = db::parseConnString(conninfo);
  if (!parsed) {
    *error = parsed.error().message();
    return {};
  }
  // The roots path is a fixed name that is only compared as text, so the expected sslrootcert does
  // not depend on the machine.
  auto kw = db::connectKeywords(*parsed, "/trusted/roots.pem");
  if (!kw) {
    *error = kw.error().message();
    return {};
  }
  return {kw->begin(), kw->end()};
}

// An empty or absent sslmode becomes require. Under require a root file named in the string is
// replaced by kNoRootCertFile, because libpq checks the chain in that mode too once a root file
// exists. The verify modes use the string's own file first and the trusted roots otherwise.
TEST(ConnectSettingsTest, AcceptedModesMapToTheClientsSettings) {
  const std::string base = "host=h port=1 user=u password=p dbname=d";
  struct Case {
    std::string tail;
    std::string sslmode;
    std::string rootcert;  // empty: not set
  };
  const Case cases[] = {
      {" sslmode=disable", "disable", ""},
      {" sslmode=require", "require", db::kNoRootCertFile},
      {" sslmode=''", "require", db::kNoRootCertFile},
      {"", "require", db::kNoRootCertFile},
      {" sslmode=require sslrootcert=/mine.pem", "require", db::kNoRootCertFile},
      {" sslmode=verify-ca", "verify-ca", "/trusted/roots.pem"},
      {" sslmode=verify-full", "verify-full", "/trusted/roots.pem"},
      {" sslmode=verify-full sslrootcert=/mine.pem", "verify-full", "/mine.pem"},
      {" sslmode=disable client_encoding=LATIN1", "disable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::string error;
    auto kw = resolve(base + c.tail, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(kw["sslmode"], c.sslmode);
    EXPECT_EQ(kw.count("sslrootcert") ? kw["sslrootcert"] : "", c.rootcert);
    // Indexing a missing keyword gives "", so this fails if the encoding is not set at all. The
    // LATIN1 row shows that the string cannot choose another one.
    EXPECT_EQ(kw["client_encoding"], "UTF8");
    EXPECT_EQ(kw["password"], "p");
  }
}

TEST(ConnectSettingsTest, OnlyAHostListAsksForAWritableServer) {
  // A comma in host or hostaddr makes the list, whether it separates names, addresses or socket
  // directories. An explicit target_session_attrs is kept even for a list.
  struct Case {
    std::string conninfo;
    std::string attrs;  // target_session_attrs; empty: not set
  };
  const Case cases[] = {
      {"host=db.example port=5432", ""},
      {"host=/var/run/postgresql", ""},
      {"hostaddr=127.0.0.1", ""},
      {"", ""},
      {"host=db1.internal,db2.internal port=5432", "read-write"},
      {"host=/run/pg-a,/run/pg-b", "read-write"},
      {"host=db1,db2,db3 port=5432,5433,5434", "read-write"},
      {"host=db1 hostaddr=127.0.0.1,127.0.0.2", "read-write"},
      {"host=db1,db2 target_session_attrs=any", "any"},
      {"host=db1,db2 target_session_attrs=primary", "primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::string error;
    auto kw = resolve(c.conninfo + " sslmode=disable", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(kw.count("target_session_attrs") ? kw["target_session_attrs"] : "", c.attrs);
  }
}

TEST(ConnectSettingsTest, AConnectionAttemptHasATimeLimitUnlessTheStringGivesItsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"host=h sslmode=disable", "10"},
      {"host=h connect_timeout=3", "3"},
      {"host=h connect_timeout=0", "0"},  // the client's "no limit", asked for
  };
  for (const auto& [conninfo, timeout] : cases) {
    SCOPED_TRACE(conninfo);
    std::string error;
    auto kw = resolve(conninfo, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(kw["connect_timeout"], timeout);
  }
}

TEST(ConnectSettingsTest, OtherModesAreRefusedNamingTheValue) {
  for (const char* mode : {"prefer", "allow", "Require", "verify_full", "VERIFY-CA", "disable "}) {
    SCOPED_TRACE(mode);
    std::string error;
    // The quotes keep the trailing blank of "disable " inside the value. Without them the blank
    // would end the value and the mode would be accepted. Matching is exact, so "Require" fails on
    // its capital letter.
    resolve(std::string("host=h sslmode='") + mode + "'", &error);
    EXPECT_EQ(error, std::string("invalid sslmode \"") + mode +
                         "\": accepted values are disable, require, verify-ca, verify-full");
  }
}

TEST(ConnectSettingsTest, ParseErrorsAreTheClientsOwn) {
  std::string error;
  resolve("host='unclosed", &error);
  EXPECT_EQ(error, "unterminated quoted string in connection info string");
  resolve("host=h bogus=1", &error);
  EXPECT_EQ(error, "invalid connection option \"bogus\"");
}

TEST(ConnectSettingsTest, TrustedRootsFollowSslCertFile) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied before setenv runs, since that may invalidate the pointer getenv returned. From here
  // on, saved only tells whether the variable existed.
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("SSL_CERT_FILE", "/somewhere/ca.pem", 1);
  EXPECT_EQ(db::defaultTrustedRootsFile(), "/somewhere/ca.pem");
  // An empty variable counts as unset and gives a fallback path. As the answer differs from the
  // one just above, the variable is read again on each call.
  setenv("SSL_CERT_FILE", "", 1);
  std::string fallback = db::defaultTrustedRootsFile();
  EXPECT_FALSE(fallback.empty());
  EXPECT_NE(fallback, "/somewhere/ca.pem");
  if (saved != nullptr) {
    setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
