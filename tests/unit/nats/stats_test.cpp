// The figures a connection gives for monitoring.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "link_fixture.h"

namespace {

using namespace std::chrono_literals;
using natsfake::msg;
using natsfake::NatsLinkTest;
using Status = nats::Connection::Status;

TEST_F(NatsLinkTest, StatsCountDroppedMessagesAndReconnectsAndNameTheServerWhileDown) {
  options_.push_back(nats::withPendingLimits(2, 1 << 20));
  dialer_.gated = true;
  dialer_.release(1);
  connect();
  nats::Connection::Stats s = conn_->stats();
  EXPECT_EQ(s.status, Status::Connected);
  EXPECT_EQ(s.server, "a:1");
  EXPECT_EQ(s.subscriptions, 0u);

  // The first message stays in the callback until let go: with it and one
  // more pending, the next three are dropped.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool letGo = false;
  int returned = 0;
  ASSERT_FALSE(conn_->subscribe("*", [&](nats::Message&&) {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return letGo; });
    ++returned;
    cv.notify_all();
  }));
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("first"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  pipe->send(msg("m2") + msg("m3") + msg("m4") + msg("m5"));
  ASSERT_TRUE(natsfake::sync(*pipe));
  {
    std::unique_lock lock(mutex);
    letGo = true;
    cv.notify_all();
    // Delivered: the first and the one pending behind it. The callback is
    // done with the lock and the condition before they go.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return returned == 2; }));
  }
  s = conn_->stats();
  EXPECT_EQ(s.slowConsumerDropped, 3u);
  EXPECT_EQ(s.subscriptions, 1u);
  EXPECT_EQ(s.reconnects, 0u);

  // Down: the next dial waits at the gate.
  pipe->hangUp();
  ASSERT_TRUE(waitForStatus(Status::Reconnecting));
  s = conn_->stats();
  EXPECT_EQ(s.server, "a:1");
  EXPECT_EQ(s.reconnects, 0u);
  dialer_.release(1);
  ASSERT_TRUE(waitForStatus(Status::Connected));
  s = conn_->stats();
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.slowConsumerDropped, 3u);
}

TEST_F(NatsLinkTest, AFirstLinkAfterAFailedStartIsNoReconnect) {
  dialer_.script = [](const std::string&, int n) {
    natsfake::Script s;
    s.refuseTcp = n == 0;
    return s;
  };
  connect();
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_EQ(conn_->stats().reconnects, 0u);
  dialer_.pipe(1)->hangUp();
  ASSERT_TRUE(dialer_.waitForDials(3));
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_EQ(conn_->stats().reconnects, 1u);
}

}  // namespace
