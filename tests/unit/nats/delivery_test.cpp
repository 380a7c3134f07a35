// Delivery: arrival order, one message at a time, pending limits and the
// slow-consumer run rule, discarding on close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "link_fixture.h"

namespace {

using namespace std::chrono_literals;
using natsfake::msg;
using natsfake::eventually;
using natsfake::NatsLinkTest;
using Status = nats::Connection::Status;

// A callback that records payloads and blocks on those starting "block"
// until released.
class Consumer {
 public:
  // The returned function captures this, so the Consumer has to outlive every call made through
  // it.
  std::function<void(nats::Message&&)> callback() {
    return [this](nats::Message&& m) {
      std::unique_lock lock(mutex_);
      ++active_;
      maxActive_ = std::max(maxActive_, active_);
      // Recorded before the possible wait, so waitEntered() can return while the message is still
      // inside the callback and therefore still pending.
      entered_.push_back(m.payload);
      cv_.notify_all();
      // Waiting gives up mutex_, which lets release() and the accessors run while the callback is
      // blocked.
      if (m.payload.rfind("block", 0) == 0) cv_.wait(lock, [&] { return releases_ > 0; });
      // Uses up one release, so each blocking message needs its own. A release made early is kept
      // and lets the next blocking message straight through.
      if (m.payload.rfind("block", 0) == 0) --releases_;
      delivered_.push_back(m.payload);
      --active_;
      cv_.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    cv_.notify_all();
  }
  bool waitEntered(const std::string& payload) {
    std::unique_lock lock(mutex_);
    // entered_ is never cleared, so a payload waited for twice in one test would match its first
    // arrival; hence names such as block1 and block5. After 5 seconds the result is false.
    return cv_.wait_for(lock, 5s, [&] { return std::find(entered_.begin(), entered_.end(), payload) != entered_.end(); });
  }
  // n is the total since the Consumer was created, not the number of further messages. The last of
  // them is recorded just before its callback returns, so the connection may still count it as
  // pending.
  bool waitDelivered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return delivered_.size() >= n; });
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  int maxActive() {
    std::lock_guard lock(mutex_);
    return maxActive_;
  }

 private:
  // Guards all the fields below, which the callback and the test body use from different threads.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entered_;
  std::vector<std::string> delivered_;
  int active_ = 0;
  int maxActive_ = 0;
  int releases_ = 0;
};

TEST_F(NatsLinkTest, DeliversInArrivalOrderOneAtATime) {
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += msg(std::to_string(i));
  // One send carries all 2000 messages, so that they queue up behind the callback.
  dialer_.pipe(0)->send(burst);
  ASSERT_TRUE(consumer.waitDelivered(2000));
  const auto got = consumer.delivered();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(consumer.maxActive(), 1);
}

TEST_F(NatsLinkTest, MessagesComingCloseTogetherAreAllDeliveredInOrderAndPingsStillAnswered) {
  // Close enough together that the reader lets them gather before its reads.
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  auto pipe = dialer_.pipe(0);
  for (int i = 0; i < 300; ++i) {
    pipe->send(msg(std::to_string(i)));
    std::this_thread::sleep_for(50us);  // pacing, not synchronisation
    if (i == 150) {
      // Has to succeed in the middle of the stream, with half of the messages still to be sent.
      ASSERT_TRUE(natsfake::sync(*pipe));
    }
  }
  ASSERT_TRUE(consumer.waitDelivered(300));
  const auto got = consumer.delivered();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(got[i], std::to_string(i));
  // A close ends a pause between reads.
  conn_->close();
  EXPECT_TRUE(waitForStatus(Status::Closed));
}

TEST_F(NatsLinkTest, SlowConsumerDropsAndReportsOncePerRun) {
  // The byte limit is far out of reach, so only the count of two messages can cause a drop.
  options_.push_back(nats::withPendingLimits(2, 1 << 20));
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  auto pipe = dialer_.pipe(0);

  // block1 is in the callback and still pending; m2 fills the limit; m3 and m4 drop.
  pipe->send(msg("block1"));
  ASSERT_TRUE(consumer.waitEntered("block1"));
  pipe->send(msg("m2") + msg("m3") + msg("m4"));
  // The sync comes before the checks so that they see the state after m4, not a count taken
  // halfway.
  ASSERT_TRUE(natsfake::sync(*pipe));
  EXPECT_EQ(conn_->lastError().message(), "nats: slow consumer, messages dropped");
  EXPECT_EQ(conn_->droppedMessages(), 2u);
  ASSERT_TRUE(dialer_.waitForReports(1));
  consumer.release();
  ASSERT_TRUE(consumer.waitDelivered(2));

  // The run ended with block5 queued; the next drop is the first of a new run.
  pipe->send(msg("block5"));
  // Once block5 is in its callback, m2 is no longer pending. block5 then counts as one, m6 as the
  // second, and m7 is over the limit.
  ASSERT_TRUE(consumer.waitEntered("block5"));
  pipe->send(msg("m6") + msg("m7"));
  ASSERT_TRUE(natsfake::sync(*pipe));
  consumer.release();
  ASSERT_TRUE(consumer.waitDelivered(4));
  EXPECT_EQ(consumer.delivered(), (std::vector<std::string>{"block1", "m2", "block5", "m6"}));
  // Every dropped message is counted, not only the first of each run.
  EXPECT_EQ(conn_->droppedMessages(), 3u);
  // Three drops give two reports: m3 opens the first run, m4 adds nothing, and m7 opens the
  // second.
  ASSERT_TRUE(dialer_.waitForReports(2));
  EXPECT_EQ(dialer_.reports(),
            (std::vector<std::string>(2, "nats: slow consumer, messages dropped on connection [7] for subscription on \"*\"\n")));
  EXPECT_EQ(conn_->status(), Status::Connected);
}

TEST_F(NatsLinkTest, PendingBytesLimitCountsPayloadUntilTheCallbackReturns) {
  // Here the count limit is out of reach and the 10 bytes decide.
  options_.push_back(nats::withPendingLimits(1000, 10));
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("block"));            // 5 bytes pending while blocked
  ASSERT_TRUE(consumer.waitEntered("block"));
  pipe->send(msg("12345") + msg("x"));  // 10 bytes: fits; 11: dropped
  ASSERT_TRUE(natsfake::sync(*pipe));
  consumer.release();
  ASSERT_TRUE(consumer.waitDelivered(2));
  // Fits even if "12345" is still being counted, since 5 + 5 is exactly the limit.
  pipe->send(msg("after"));
  ASSERT_TRUE(consumer.waitDelivered(3));
  EXPECT_EQ(consumer.delivered(), (std::vector<std::string>{"block", "12345", "after"}));
}

TEST_F(NatsLinkTest, HeaderBlocksCountTowardsThePendingBytes) {
  // 37 bytes long, which makes the limit below 42. With "block" pending, the header message needs
  // 5 + 37 + 1 = 43 and is dropped, while "y" needs only 6 and fits. Counting payloads alone would
  // have let both in.
  const std::string hdr = "NATS/1.0\r\nK: " + std::string(20, 'v') + "\r\n\r\n";
  // Room for "block" and a header block, not for both with a payload byte.
  options_.push_back(nats::withPendingLimits(1000, static_cast<std::int64_t>(hdr.size()) + 5));
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("block"));
  ASSERT_TRUE(consumer.waitEntered("block"));
  // HMSG gives the header length first and then the total length, header included.
  pipe->send("HMSG s 1 " + std::to_string(hdr.size()) + " " + std::to_string(hdr.size() + 1) + "\r\n" + hdr +
             "x\r\n" + msg("y"));
  ASSERT_TRUE(natsfake::sync(*pipe));
  EXPECT_EQ(conn_->lastError().message(), "nats: slow consumer, messages dropped");
  consumer.release();
  ASSERT_TRUE(consumer.waitDelivered(2));
  EXPECT_EQ(consumer.delivered(), (std::vector<std::string>{"block", "y"}));
}

TEST_F(NatsLinkTest, ClosingDiscardsUndeliveredMessages) {
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("block") + msg("a") + msg("b"));
  ASSERT_TRUE(consumer.waitEntered("block"));
  // Makes sure a and b have arrived before the close; otherwise their absence could just mean that
  // they were never read.
  ASSERT_TRUE(natsfake::sync(*pipe));
  // Must come before the release, or the freed delivery thread could go on to a and b.
  conn_->close();
  consumer.release();
  ASSERT_TRUE(consumer.waitDelivered(1));
  ASSERT_TRUE(eventually([&] { return closedCalls_ == 1; }));
  conn_.reset();  // joins the delivery thread
  // With the thread joined nothing more can be recorded, so the list is final.
  EXPECT_EQ(consumer.delivered(), std::vector<std::string>{"block"});
}

TEST_F(NatsLinkTest, UndecodableHeadersAreReportedAndTheMessageDelivered) {
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  // The second line has no colon, so it is not a valid header. The total length adds 7 for
  // "payload", which can still be cut out by length alone.
  const std::string hdr = "NATS/1.0\r\nbroken\r\n\r\n";
  dialer_.pipe(0)->send("HMSG s 1 " + std::to_string(hdr.size()) + " " + std::to_string(hdr.size() + 7) + "\r\n" +
                        hdr + "payload\r\n");
  ASSERT_TRUE(consumer.waitDelivered(1));
  EXPECT_EQ(consumer.delivered()[0], "payload");
  EXPECT_EQ(conn_->lastError().message(), "nats: message could not decode headers");
  ASSERT_TRUE(dialer_.waitForReports(1));
  EXPECT_EQ(dialer_.reports()[0],
            "nats: message could not decode headers on connection [7] for subscription on \"*\"\n");
}

TEST_F(NatsLinkTest, MessagesForUnknownSubscriptionsAreIgnored) {
  connect();
  Consumer consumer;
  ASSERT_FALSE(conn_->subscribe("*", consumer.callback()));
  // The message for the unknown id 9 goes first, so the arrival of "mine" shows that it was
  // already passed over and that its body was skipped correctly.
  dialer_.pipe(0)->send("MSG s 9 3\r\nnot\r\n" + msg("mine"));
  ASSERT_TRUE(consumer.waitDelivered(1));
  EXPECT_EQ(consumer.delivered(), std::vector<std::string>{"mine"});
}

}  // namespace
