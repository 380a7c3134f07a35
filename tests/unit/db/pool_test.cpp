/*
 * Exercises db::Pool where no connection can succeed: with a string that does not parse, a refused
 * sslmode, and a port nobody listens on. What matters is that each failure reaches its caller and
 * gives its slot back, so later or waiting callers are not blocked.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace {

TEST(PoolWithoutServerTest, CreateRefusesAnUnreadableString) {
  auto pool = db::Pool::create("host='unclosed");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "unterminated quoted string in connection info string");
}

TEST(PoolWithoutServerTest, RefusedModeFailsEveryAttemptAndFreesTheSlot) {
  // The string parses, so create succeeds; the mode is judged only when a connection is attempted.
  auto pool = db::Pool::create("host=127.0.0.1 port=1 user=u password=secret-pw dbname=d sslmode=prefer");
  ASSERT_TRUE(pool);
  (*pool)->setMaxOpen(1);
  // With a single slot, the second ping gets the same error only if the first failure released it.
  for (int i = 0; i < 2; ++i) {
    util::Error err = (*pool)->ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "invalid sslmode \"prefer\": accepted values are disable, require, verify-ca, verify-full");
  }
  EXPECT_EQ((*pool)->stats().open, 0);
}

TEST(PoolWithoutServerTest, EveryWaiterGetsAnErrorWhenNoConnectionCanBeOpened) {
  // Two slots, sixteen statements: most of them wait and must be failed by the
  // attempts made on their behalf, not left waiting.
  const int port = testsupport::freePort();
  auto pool = db::Pool::create("host=127.0.0.1 port=" + std::to_string(port) +
                               " user=u password=secret-pw dbname=d sslmode=disable");
  ASSERT_TRUE(pool);
  (*pool)->setMaxOpen(2);
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  std::atomic<int> leaked{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, p = *pool] {
      auto r = p->execute("SELECT $1", {std::int64_t{1}});
      if (!r && r.error().message().find("Connection refused") != std::string::npos) ++refused;
      if (!r && r.error().message().find("secret-pw") != std::string::npos) ++leaked;
      // Raised last, so once done reaches 16 the other two counters are final too.
      ++done;
    });
  }
  if (!testsupport::waitUntil([&] { return done == 16; }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "statements still waiting: " << (*pool)->stats().waiting;
    std::abort();  // the threads cannot be joined
  }
  // Joins the threads, so none of them is still using the pool when its statistics are read.
  threads.clear();
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(leaked, 0);
  auto st = (*pool)->stats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.waiting, 0);
  // Failed attempts do not count as opened.
  EXPECT_EQ(st.openedTotal, 0);
}

}  // namespace
