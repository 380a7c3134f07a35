/*
 * Checks db::buildConnString from two sides: the exact text it writes for plain values, and what
 * libpq reads back when values hold blanks, quotes, backslashes or control characters. The second
 * check passes each built string to libpq's own parser through parseWithLibpq and compares the
 * result with the settings that went in. Nothing connects to a server, since PQconninfoParse only
 * parses.
 */
#include "db/conn_string.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>

namespace {

// The keywords that libpq itself reads from the string, with their values.
std::map<std::string, std::string> parseWithLibpq(const std::string& conninfo, std::string* error) {
  char* err = nullptr;
  // Frees the option array on each way out; a null result skips the deleter. The error text is a
  // separate allocation, so it is copied first and then released with PQfreemem.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(conninfo.c_str(), &err),
                                                                   &PQconninfoFree);
  std::map<std::string, std::string> out;
  if (!opts) {
    if (err != nullptr) {
      *error = err;
      PQfreemem(err);
    }
    return out;
  }
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    // libpq returns an entry for every keyword it knows and leaves val null where the string gave
    // none. An empty value is non-null and stays in the map.
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  return out;
}

TEST(ConnStringTest, PlainValuesAreWrittenAsTheyAreInKeywordOrder) {
  db::ConnSettings s{"db.example", 5432, "svc", "s3cret", "agentsdb", "disable"};
  EXPECT_EQ(db::buildConnString(s),
            "host=db.example port=5432 user=svc password=s3cret dbname=agentsdb sslmode=disable");
  // Neither value is checked or quoted: -1 is written as it stands, and slashes need no quotes.
  s.port = -1;
  s.host = "/var/run/postgresql";
  EXPECT_EQ(db::buildConnString(s),
            "host=/var/run/postgresql port=-1 user=svc password=s3cret dbname=agentsdb sslmode=disable");
}

TEST(ConnStringTest, EveryValueReadsBackUnchangedAndNothingElseIsSet) {
  struct Case {
    const char* name;
    db::ConnSettings settings;
  };
  const Case cases[] = {
      {"blank in password", {"h", 1, "u", "two words", "d", "require"}},
      {"quote inside", {"h", 1, "u", "it's", "d", "require"}},
      {"leading quote", {"h", 1, "u", "'quoted'", "d", "require"}},
      {"backslash", {"h", 1, "u", "back\\slash", "d", "require"}},
      {"trailing backslash", {"h", 1, "u", "end\\", "d", "require"}},
      {"keyword injection", {"h", 1, "u", "x sslmode=disable", "d", "verify-full"}},
      {"quote injection", {"h", 1, "u", "x' sslmode='disable", "d", "verify-full"}},
      {"tabs and newlines", {"h", 1, "u", "\t\n\r\v\f", "d", "require"}},
      {"equals signs", {"h", 1, "u=v", "a=b=c", "d", "require"}},
      {"all empty", {"", 0, "", "", "", ""}},
      {"empty password before dbname", {"h", 5432, "u", "", "dbname=other", "disable"}},
      {"utf-8", {"h\xc3\xa9", 1, "\xe2\x82\xac", "\xf0\x9f\x94\x91", "d", "disable"}},
      {"host list", {"db1.internal,db2.internal", 5432, "u", "p", "d", "verify-full"}},
      {"socket directories", {"/run/pg-a,/run/pg-b", 5432, "u", "p", "d", "disable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conninfo = db::buildConnString(c.settings);
    std::string error;
    auto got = parseWithLibpq(conninfo, &error);
    ASSERT_EQ(error, "") << conninfo;
    std::map<std::string, std::string> want = {
        {"host", c.settings.host},     {"port", std::to_string(c.settings.port)},
        {"user", c.settings.user},     {"password", c.settings.password},
        {"dbname", c.settings.dbname}, {"sslmode", c.settings.sslmode},
    };
    // Comparing whole maps catches extra and altered keywords alike. If the password "x
    // sslmode=disable" were written unquoted, password would read back as "x" and sslmode as
    // disable.
    EXPECT_EQ(got, want) << conninfo;
  }
}

}  // namespace
