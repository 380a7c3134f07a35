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

TEST(ParseConfig, NullLeavesTheRecordEmpty) {
  DjangoConfig c;
  ASSERT_FALSE(parseConfig("null", c));
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Port, 0);
}

TEST(ParseConfig, PortMustBeAnInteger) {
  for (const char* text : {R"({"port":"5432"})", R"({"port":5432.0})", R"({"port":1e3})"}) {
    SCOPED_TRACE(text);
    DjangoConfig c;
    util::Error err = parseConfig(text, c);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("port"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace api
