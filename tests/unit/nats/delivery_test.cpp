// Delivery: arrival order, one message at a time, pending limits and the
// slow-consumer run rule, discarding on close.
#include <gtest/gtest.h>

#include <malloc.h>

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

// Every part of a message counts against the pending bytes limit, with the
// fixed overhead, from its arrival until its callback returns. Each row is a
// message heavy in one part, sent behind one that is held in its callback:
// with a limit of exactly both, it is delivered; with a byte less, dropped.
TEST(NatsPendingBytes, EveryPartOfAMessageCountsUntilItsCallbackReturns) {
  struct Case {
    std::string name;
    std::string subject;
    std::string reply;
    std::string headers;
    std::string payload;
  };
  const std::string hdr = "NATS/1.0\r\nK: " + std::string(200, 'v') + "\r\n\r\n";
  const std::vector<Case> cases{
      {"subject", std::string(300, 's'), "", "", ""},
      {"reply", "s", std::string(300, 'r'), "", ""},
      {"headers", "s", "", hdr, "x"},
      {"payload", "s", "", "", std::string(300, 'p')},
  };
  const auto line = [](const Case& c) {
    const std::string reply = c.reply.empty() ? "" : c.reply + " ";
    const std::string body = c.headers + c.payload;
    if (c.headers.empty()) {
      return "MSG " + c.subject + " 1 " + reply + std::to_string(body.size()) + "\r\n" + body + "\r\n";
    }
    return "HMSG " + c.subject + " 1 " + reply + std::to_string(c.headers.size()) + " " + std::to_string(body.size()) +
           "\r\n" + body + "\r\n";
  };
  const std::size_t held = 1 + 5 + nats::Subscription::kMessageOverhead;  // subject "s", payload "block"
  for (const Case& c : cases) {
    const std::size_t size = c.subject.size() + c.reply.size() + c.headers.size() + c.payload.size() +
                             nats::Subscription::kMessageOverhead;
    for (const std::size_t spare : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + (spare == 0 ? ", room for it" : ", a byte short"));
      natsfake::Dialer dialer;
      const std::vector<nats::Option> opts{
          nats::withPendingLimits(1000, static_cast<std::int64_t>(held + size - spare)),
          nats::withHooks(dialer.hooks())};
      auto conn = nats::Connection::connect("a:1", opts);
      ASSERT_TRUE(conn) << conn.error().message();
      Consumer consumer;
      ASSERT_FALSE((*conn)->subscribe("*", consumer.callback()));
      auto pipe = dialer.pipe(0);
      pipe->send(msg("block"));
      ASSERT_TRUE(consumer.waitEntered("block"));
      pipe->send(line(c) + msg("after"));
      ASSERT_TRUE(natsfake::sync(*pipe));
      consumer.release();
      ASSERT_TRUE(consumer.waitDelivered(2));
      // Kept, and "after" behind it dropped; or dropped, and "after" kept.
      EXPECT_EQ(consumer.delivered()[1], spare == 0 ? c.payload : "after");
      EXPECT_EQ((*conn)->droppedMessages(), 1u);
    }
  }
}

// The delivery thread takes the queue as one batch, which can be a whole
// backlog: each message is freed as its callback returns, not with the batch.
TEST(NatsPendingBytes, AMessageIsFreedWhenItsCallbackReturns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
  const auto heapInUse = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  };
  constexpr std::int64_t kSubject = 16 << 20;
  std::int64_t inFirst = 0;
  std::int64_t inSecond = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  nats::Subscription sub(1, "*", [&](nats::Message&& m) {
    if (m.payload == "first") {
      inFirst = heapInUse();
      return;
    }
    inSecond = heapInUse();
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }, 0, 0);
  std::vector<nats::Message> batch(2);
  batch[0].subject.assign(static_cast<std::size_t>(kSubject), 's');
  batch[0].payload = "first";
  batch[1].subject = "s";
  batch[1].payload = "second";
  ASSERT_EQ(sub.admit(nats::Subscription::pendingSize(batch[0])), nats::Subscription::Push::Queued);
  ASSERT_EQ(sub.admit(nats::Subscription::pendingSize(batch[1])), nats::Subscription::Push::Queued);
  sub.enqueue(batch);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
  EXPECT_GE(inFirst - inSecond, kSubject);
}

// Messages handled at once on the reader's thread and those delivered by the
// callback keep one order: none is taken at once while the callback has an
// earlier one to deliver or is running, and one left by atOnce goes to the
// callback with all behind it in its read.
TEST_F(NatsLinkTest, MessagesHandledAtOnceKeepTheirPlaceAmongTheDeliveredOnes) {
  connect();
  Consumer consumer;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::string> atOnce;
  std::thread::id callbackThread;
  std::thread::id atOnceThread;
  auto deliver = consumer.callback();
  auto sid = conn_->queueSubscribe(
      "*", "",
      [&](nats::Message&& m) {
        {
          std::lock_guard lock(mu);
          order.push_back(m.payload);
          callbackThread = std::this_thread::get_id();
        }
        deliver(std::move(m));
      },
      [&](std::span<nats::Message> messages) {
        std::lock_guard lock(mu);
        atOnceThread = std::this_thread::get_id();
        std::size_t n = 0;
        for (; n < messages.size() && messages[n].payload.rfind("quick", 0) == 0; ++n) {
          order.push_back(messages[n].payload);
          atOnce.push_back(messages[n].payload);
        }
        return n;
      });
  ASSERT_TRUE(sid);
  auto pipe = dialer_.pipe(0);
  auto seen = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return order.size() >= n;
    });
  };
  pipe->send(msg("quick0") + msg("quick1") + msg("slow2") + msg("quick3"));
  ASSERT_TRUE(seen(4));
  // The callback runs: what arrives meanwhile waits for it.
  pipe->send(msg("block4"));
  ASSERT_TRUE(consumer.waitEntered("block4"));
  pipe->send(msg("quick5"));
  // The PONG goes out while its read is parsed, before that read's messages are
  // handed over; a second PING, sent once the first is answered, is in a later
  // read: its PONG says quick5 has been handed over.
  ASSERT_TRUE(natsfake::sync(*pipe));
  ASSERT_TRUE(natsfake::sync(*pipe));
  consumer.release();
  ASSERT_TRUE(seen(6));
  ASSERT_TRUE(eventually([&] {
    pipe->send(msg("quick6"));  // once the callback's thread is idle again, taken at once
    std::lock_guard lock(mu);
    return !atOnce.empty() && atOnce.back().rfind("quick6", 0) == 0;
  }));
  conn_.reset();  // joins the reader and the delivery thread: no callback runs after this test's locals go

  std::lock_guard lock(mu);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"quick0", "quick1", "slow2", "quick3", "block4", "quick5"}));
  const auto delivered = consumer.delivered();
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "slow2"), 1);
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "quick5"), 1);
  EXPECT_NE(atOnceThread, callbackThread);
  EXPECT_EQ(std::count(atOnce.begin(), atOnce.end(), "quick5"), 0);
}

// A close() while messages are handled at once ends the handling after the
// slice in hand (a read can hold thousands), as it ends delivery between
// messages: the rest is neither offered again nor delivered.
TEST_F(NatsLinkTest, ACloseEndsHandlingAtOnceAfterTheSliceInHand) {
  connect();
  Consumer consumer;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool warm = false;
  std::vector<std::size_t> offered;
  auto sid = conn_->queueSubscribe("*", "", consumer.callback(), [&](std::span<nats::Message> messages) {
    std::unique_lock lock(mu);
    std::size_t warming = 0;
    while (warming < messages.size() && messages[warming].payload == "warm") ++warming;
    warm = warm || warming > 0;
    if (warming == messages.size()) return warming;
    offered.push_back(messages.size());
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return messages.size();
  });
  ASSERT_TRUE(sid);
  // Once one is handled at once, the delivery thread waits with nothing queued:
  // the burst's first read is offered.
  ASSERT_TRUE(eventually([&] {
    dialer_.pipe(0)->send(msg("warm"));
    std::lock_guard lock(mu);
    return warm;
  }));
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += msg(std::to_string(i));
  dialer_.pipe(0)->send(burst);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !offered.empty(); }));
  }
  conn_->close();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return closedCalls_ == 1; }));
  conn_.reset();  // joins the reader
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_LE(offered[0], nats::Subscription::kAtOnceSlice);
  const auto delivered = consumer.delivered();
  EXPECT_TRUE(std::all_of(delivered.begin(), delivered.end(), [](const std::string& p) { return p == "warm"; }));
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
