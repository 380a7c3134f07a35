/*
 * Checks how JSON text becomes a DjangoConfig. A test hands parseConfig a text and a fresh record,
 * then reads either the filled fields or the message of the returned util::Error, which tests true
 * when parsing failed. The tests share no state, so they can run in any order. Tables of cases
 * hold the edge values: absent, null, wrong type and out of range.
 */
#include <gtest/gtest.h>

#include "config/django_config.h"

namespace api {
namespace {

TEST(ParseConfig, FillsEveryFieldFromItsKey) {
  DjangoConfig c;
  ASSERT_FALSE(parseConfig(R"({"key":"k","natsurl":"nats://h:1","user":"u","pass":"p","host":"db",)"
                           R"("port":5432,"dbname":"agents","sslmode":"verify-full"})",
                           c));
  EXPECT_EQ(c.Key, "k");
  EXPECT_EQ(c.NatsURL, "nats://h:1");
  EXPECT_EQ(c.User, "u");
  EXPECT_EQ(c.Pass, "p");
  EXPECT_EQ(c.Host, "db");
  EXPECT_EQ(c.Port, 5432);
  EXPECT_EQ(c.DBName, "agents");
  EXPECT_EQ(c.SSLMode, "verify-full");
}

TEST(ParseConfig, KeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
  DjangoConfig c;
  ASSERT_FALSE(parseConfig(R"({"HOST":"h","DbName":"d","timeout":30,"extra":{"a":[1,2]}})", c));
  EXPECT_EQ(c.Host, "h");
  EXPECT_EQ(c.DBName, "d");
}

TEST(ParseConfig, GroupStatementsIsABooleanThatDefaultsToTrue) {
  struct Case {
    const char* text;
    // A null value gives 1 like an absent key, so it leaves the default in place, while the string
    // "false" and the number 0 are refused, not converted.
    int want;  // 0 false, 1 true, -1 refused
  };
  const Case cases[] = {
      {"{}", 1},
      {R"({"group_statements":false})", 0},
      {R"({"group_statements":true})", 1},
      {R"({"group_statements":null})", 1},
      {R"({"Group_Statements":false})", 0},
      {R"({"group_statements":"false"})", -1},
      {R"({"group_statements":0})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DjangoConfig config;
    const util::Error err = parseConfig(c.text, config);
    if (c.want < 0) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("\"group_statements\": expected true or false"), std::string::npos)
          << err.message();
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(config.GroupStatements, c.want == 1);
    }
  }
}

TEST(ParseConfig, NullLeavesTheRecordEmpty) {
  DjangoConfig c;
  ASSERT_FALSE(parseConfig("null", c));
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Port, 0);
}

TEST(ParseConfig, PortMustBeAnInteger) {
  // The last two are whole numbers in value, but their spelling has a fraction or an exponent, and
  // that is enough for a refusal.
  for (const char* text : {R"({"port":"5432"})", R"({"port":5432.0})", R"({"port":1e3})"}) {
    SCOPED_TRACE(text);
    DjangoConfig c;
    util::Error err = parseConfig(text, c);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("port"), std::string::npos) << err.message();
  }
}

TEST(ParseConfig, StopTimeoutAndDbWaitAreNonNegativeIntegersOfSeconds) {
  struct Key {
    const char* name;
    // A pointer to member lets one loop read StopTimeout and DbWait through config.*key.field.
    std::int64_t DjangoConfig::*field;
    std::int64_t absent;
  };
  const Key keys[] = {{"stop_timeout", &DjangoConfig::StopTimeout, 30}, {"db_wait", &DjangoConfig::DbWait, 0}};
  struct Case {
    std::string value;  // empty: the key absent
    // The other marker, -2, expects the key's own default: a null stop_timeout must give 30 and a
    // null db_wait 0.
    std::int64_t expected;  // -1: an error naming the key
  };
  const Case cases[] = {
      {"", -2}, {"null", -2}, {"0", 0}, {"5", 5}, {"\"5\"", -1}, {"5.5", -1}, {"5.0", -1}, {"-1", -1},
  };
  for (const Key& key : keys) {
    for (const Case& c : cases) {
      // For stop_timeout and the value 5 this gives {"stop_timeout":5}; an empty value gives {}
      // with no key in it.
      const std::string text = c.value.empty() ? "{}" : "{\"" + std::string(key.name) + "\":" + c.value + "}";
      SCOPED_TRACE(text);
      DjangoConfig config;
      util::Error err = parseConfig(text, config);
      if (c.expected == -1) {
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find("\"" + std::string(key.name) + "\""), std::string::npos) << err.message();
      } else {
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(config.*key.field, c.expected == -2 ? key.absent : c.expected);
      }
    }
  }
  // Letter case does not matter, as for every key.
  DjangoConfig config;
  ASSERT_FALSE(parseConfig(R"({"Stop_Timeout":5, "DB_WAIT":60})", config));
  EXPECT_EQ(config.StopTimeout, 5);
  EXPECT_EQ(config.DbWait, 60);
}

TEST(ParseConfig, QueueNameWithWhiteSpaceOrControlCharactersIsRefused) {
  // An empty or null name is accepted, and so are letters outside ASCII.
  for (const char* text :
       {R"({"queue":"intake"})", R"({"queue":""})", R"({"queue":null})", R"({"queue":"grüppe.1"})"}) {
    SCOPED_TRACE(text);
    DjangoConfig config;
    EXPECT_FALSE(parseConfig(text, config));
  }
  // The raw strings keep the backslashes, so the JSON parser decodes the escapes. The last two
  // become U+00A0 and U+200B, which take several bytes in UTF-8, so a check of ASCII white space
  // alone would miss them.
  for (const char* text : {R"({"queue":"in take"})", R"({"queue":"intake\t"})", R"({"queue":"\nintake"})",
                           R"({"queue":"in\u007ftake"})", R"({"queue":"in\u00a0take"})",
                           R"({"queue":"in\u200btake"})"}) {
    SCOPED_TRACE(text);
    DjangoConfig config;
    util::Error err = parseConfig(text, config);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(err.message().rfind("queue: the queue group name \"", 0), 0u) << err.message();
    EXPECT_NE(err.message().find("holds white space or a control character"), std::string::npos);
  }
}

}  // namespace
}  // namespace api
