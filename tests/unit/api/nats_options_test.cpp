/*
 * Runs the options from setupNatsOptions over a default nats::Options and checks the resulting
 * fields, so no connection is needed.
 */
#include <gtest/gtest.h>

#include "api/svc.h"
#include "nats/options.h"

namespace api {
namespace {

nats::Options applied(const std::string& key) {
  nats::Options o;
  // Each option is a function that changes the record it is given.
  for (const auto& option : setupNatsOptions(key)) option(o);
  return o;
}

TEST(SetupNatsOptions, SetsTheServiceIdentityAndUnlimitedReconnects) {
  const nats::Options o = applied("s3cret key");
  EXPECT_EQ(o.name, "Brindlemoor");
  EXPECT_EQ(o.user, "brindlemoor");
  EXPECT_EQ(o.password, "s3cret key");
  EXPECT_EQ(o.reconnectWait, std::chrono::seconds(2));
  EXPECT_TRUE(o.retryOnFailedConnect);
  EXPECT_EQ(o.maxReconnect, -1);
  EXPECT_EQ(o.reconnectBufSize, -1);
  // Client defaults the service relies on stay as they are.
  const nats::Options defaults;
  // Compared with a fresh record instead of fixed numbers, so a new client default does not break
  // the test.
  EXPECT_EQ(o.pingInterval, defaults.pingInterval);
  EXPECT_EQ(o.maxPingsOut, defaults.maxPingsOut);
  EXPECT_EQ(o.pendingMsgsLimit, defaults.pendingMsgsLimit);
  EXPECT_TRUE(o.allowReconnect);
}

TEST(SetupNatsOptions, AnEmptyKeyGivesAnEmptyPassword) {
  EXPECT_EQ(applied("").password, "");
  // An empty key drops no option. The number has to follow when setupNatsOptions gains or loses
  // one.
  EXPECT_EQ(setupNatsOptions("").size(), 6u);
}

}  // namespace
}  // namespace api
