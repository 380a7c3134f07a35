/*
 * Runs GetConfig on a configuration file written for the test, with a PostgreSQL server started
 * for each test. A good configuration must give a connected pool, and a refused connection an
 * error. configFor builds the file's text from the server's own address, so a test changes only
 * the password or the TLS mode.
 */
#include <gtest/gtest.h>

#include "config/django_config.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace api {
namespace {

std::string configFor(const testsupport::PgServer& pg, const std::string& password, const std::string& sslmode) {
  // The values go in without JSON escaping, so they must not contain quotes or backslashes.
  return R"({"user":")" + pg.user() + R"(","pass":")" + password + R"(","host":")" + pg.host() +
         R"(","port":)" + std::to_string(pg.port()) + R"(,"dbname":")" + pg.database() + R"(","sslmode":")" +
         sslmode + R"(","key":"k","natsurl":"nats://127.0.0.1:1"})";
}

TEST(GetConfig, OpensAndTestsThePoolAndKeepsItsConnectionFree) {
  testsupport::PgServer pg;
  testsupport::TempDir dir;
  LoadedConfig loaded = GetConfig(dir.write("c.conf", configFor(pg, pg.password(), "disable")));
  ASSERT_FALSE(loaded.error) << loaded.error.message();
  ASSERT_NE(loaded.pool, nullptr);
  EXPECT_EQ(loaded.config.Key, "k");
  EXPECT_EQ(loaded.config.NatsURL, "nats://127.0.0.1:1");
  const db::Pool::Stats stats = loaded.pool->stats();
  // One connection open and one idle: the connection used for the test has gone back to the pool.
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST(GetConfig, ReturnsTheServersRefusalAndNoPool) {
  testsupport::PgServer pg;
  testsupport::TempDir dir;
  LoadedConfig loaded = GetConfig(dir.write("c.conf", configFor(pg, "wrong password", "disable")));
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.pool, nullptr);
  EXPECT_NE(loaded.error.message().find("password authentication failed"), std::string::npos)
      << loaded.error.message();
  EXPECT_EQ(loaded.error.message().find("wrong password"), std::string::npos) << loaded.error.message();
}

TEST(GetConfig, RequireFailsAgainstAServerWithoutTls) {
  testsupport::PgServer pg;
  testsupport::TempDir dir;
  // An empty mode must fail just as require does.
  for (const char* mode : {"require", ""}) {
    SCOPED_TRACE(mode);
    LoadedConfig loaded = GetConfig(dir.write("c.conf", configFor(pg, pg.password(), mode)));
    ASSERT_TRUE(loaded.error);
    EXPECT_NE(loaded.error.message().find("SSL"), std::string::npos) << loaded.error.message();
  }
}

}  // namespace
}  // namespace api
