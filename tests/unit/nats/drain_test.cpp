// Queue groups, draining a subscription, and the link thread's liveness probe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link_fixture.h"

namespace {

using namespace std::chrono_literals;
using natsfake::msg;
using natsfake::eventually;
using natsfake::NatsLinkTest;
using natsfake::occurrences;
using Clock = std::chrono::steady_clock;
using Status = nats::Connection::Status;

// Records payloads; the callback holds on to one starting "hold" until let go.
class Gate {
 public:
  // The lambda keeps a bare pointer to this gate, so the gate must outlive the deliveries made
  // through it.
  std::function<void(nats::Message&&)> callback() {
    return [this](nats::Message&& m) {
      std::unique_lock lock(mutex_);
      // Noted before the possible wait, while delivered_ is filled after it: a payload in entered_
      // but not yet in delivered_ is one still inside the callback.
      entered_.push_back(m.payload);
      cv_.notify_all();
      // rfind with start 0 can match only at the front, so "hold1" waits and "m2" passes. The wait
      // gives up mutex_, which lets open() and delivered() run meanwhile. The gate stays open once
      // opened, so later "hold" payloads go straight through.
      if (m.payload.rfind("hold", 0) == 0) cv_.wait(lock, [&] { return open_; });
      delivered_.push_back(m.payload);
      cv_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Gives false after 5 s, so a delivery that does not come fails the test rather than hanging
    // it.
    return cv_.wait_for(lock, 5s, [&] { return entered_.size() >= n; });
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entered_;
  std::vector<std::string> delivered_;
  bool open_ = false;
};

// What the client wrote after its handshake (CONNECT, PING).
std::string afterHandshake(natsfake::Pipe& pipe) {
  const std::string w = pipe.written();
  // The 6 skips "PING\r\n" itself: "CONNECT {}\r\nPING\r\nSUB * 1\r\n" gives "SUB * 1\r\n".
  // Without a PING the whole text comes back.
  const auto at = w.find("PING\r\n");
  return at == std::string::npos ? w : w.substr(at + 6);
}

TEST_F(NatsLinkTest, QueueSubscriptionNamesItsGroupAndIsRenewedWithIt) {
  connect();
  // A space would split the name into two fields of the SUB line. The refused call uses up no id,
  // as the next subscription still gets 1.
  EXPECT_EQ(conn_->queueSubscribe("*", "in take", [](nats::Message&&) {}).error().message(),
            "nats: invalid queue name");
  auto sid = conn_->queueSubscribe("*", "intake", [](nats::Message&&) {});
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, 1u);
  ASSERT_TRUE(dialer_.pipe(0)->waitForWritten("SUB * intake 1\r\n"));
  dialer_.pipe(0)->hangUp();
  ASSERT_TRUE(dialer_.waitForDials(2));
  // The new link must carry the same id and group, or the server's messages would no longer match
  // the id the caller holds.
  ASSERT_TRUE(dialer_.pipe(1)->waitForWritten("SUB * intake 1\r\n"));
}

TEST_F(NatsLinkTest, DrainEndsTheSubscriptionAtTheServerAndHandsOnAllItSentBefore) {
  // The first server answers no PING of its own accord: the test says when.
  dialer_.script = [](const std::string&, int n) {
    natsfake::Script s;
    // The handshake's PONG comes from connectReply and is not affected. The second link answers,
    // so that the flush at the end can finish.
    s.answerPings = n > 0;
    return s;
  };
  connect();
  Gate gate;
  auto sid = conn_->queueSubscribe("*", "intake", gate.callback());
  ASSERT_TRUE(sid);
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("hold1") + msg("m2"));
  // hold1 has to be inside the callback before the drain starts; m2 then waits behind it.
  ASSERT_TRUE(gate.waitEntered(1));

  std::atomic<bool> done{false};
  util::Error drained;
  std::vector<std::string> deliveredAtReturn;  // drain returns only once all went through
  // drain blocks, so it gets its own thread. The results it stores are plain variables and are
  // read only after join().
  std::thread drainer([&] {
    drained = conn_->drain(*sid, Clock::now() + 5s);
    deliveredAtReturn = gate.delivered();
    done = true;
  });
  // The PING after the UNSUB marks the end: a server handles lines in order, so whatever it sent
  // for this id comes before the PONG.
  ASSERT_TRUE(pipe->waitForWritten("UNSUB 1\r\nPING\r\n"));
  // Sent before the server saw the UNSUB: still this subscription's.
  pipe->send(msg("m3") + "PONG\r\n");
  // The three are hold1, still in its callback, and m2 and m3 behind it. Seeing m3 counted shows
  // that messages arriving after the UNSUB was written are still taken.
  ASSERT_TRUE(eventually([&] { return conn_->pendingMessages(*sid) == 3; }));
  EXPECT_FALSE(done) << "a message is still in the callback";
  gate.open();
  drainer.join();
  EXPECT_FALSE(drained) << drained.message();
  EXPECT_EQ(deliveredAtReturn, (std::vector<std::string>{"hold1", "m2", "m3"}));
  EXPECT_EQ(conn_->pendingMessages(*sid), 0);

  // Nothing more is delivered for it, and the next link does not renew it.
  pipe->send(msg("m4"));
  // Shows that m4 has been read; without it the count below could hold just because m4 had not
  // arrived yet.
  ASSERT_TRUE(natsfake::sync(*pipe));
  pipe->hangUp();
  ASSERT_TRUE(dialer_.waitForDials(2));
  ASSERT_TRUE(waitForStatus(Status::Connected));
  // An error converts to true, so false means success. The flush's round trip ensures that renewed
  // subscriptions would already be in the text searched next.
  EXPECT_FALSE(conn_->flush(2s));
  EXPECT_EQ(afterHandshake(*dialer_.pipe(1)).find("SUB "), std::string::npos) << dialer_.pipe(1)->written();
  EXPECT_EQ(gate.delivered().size(), 3u);
  EXPECT_FALSE(conn_->drain(*sid, Clock::now() + 1s)) << "drained already";
  // A finished drain may be repeated without error, but an id that was not given out is refused.
  EXPECT_EQ(conn_->drain(*sid + 1, Clock::now() + 1s).message(), "nats: invalid subscription");
}

TEST_F(NatsLinkTest, DrainWithTheLinkDownOnlyWaitsForWhatWasReceived) {
  // Atomic because the script is run for redials while the test thread changes the flag.
  std::atomic<bool> refuse{false};
  dialer_.script = [&](const std::string&, int) {
    natsfake::Script s;
    s.refuseTcp = refuse.load();
    return s;
  };
  connect();
  Gate gate;
  auto sid = conn_->queueSubscribe("*", "", gate.callback());
  ASSERT_TRUE(sid);
  ASSERT_TRUE(dialer_.pipe(0)->waitForWritten("SUB * 1\r\n"));
  dialer_.pipe(0)->send(msg("hold1"));
  ASSERT_TRUE(gate.waitEntered(1));
  // Set before the hang-up, or the first redial could succeed and the drain would run on a live
  // link.
  refuse = true;
  dialer_.pipe(0)->hangUp();
  ASSERT_TRUE(waitForStatus(Status::Reconnecting));

  std::atomic<bool> done{false};
  util::Error drained;
  std::vector<std::string> deliveredAtReturn;  // drain returns only once all went through
  std::thread drainer([&] {
    drained = conn_->drain(*sid, Clock::now() + 5s);
    deliveredAtReturn = gate.delivered();
    done = true;
  });
  // A message counts as pending until its callback returns, so the lost link does not lower the
  // count.
  EXPECT_EQ(conn_->pendingMessages(*sid), 1);
  EXPECT_FALSE(done) << "the message is still in the callback";
  gate.open();
  drainer.join();
  EXPECT_FALSE(drained) << drained.message();
  EXPECT_EQ(deliveredAtReturn, (std::vector<std::string>{"hold1"}));
  EXPECT_EQ(occurrences(dialer_.pipe(0)->written(), "UNSUB"), 0u);

  refuse = false;
  ASSERT_TRUE(waitForStatus(Status::Connected));
  EXPECT_FALSE(conn_->flush(2s));
  // Refused dials leave null pipes, and there may be many of them. The link now in use came from
  // the latest dial: after 6 dials it is pipe(5).
  const auto dials = dialer_.dials().size();
  EXPECT_EQ(afterHandshake(*dialer_.pipe(dials - 1)).find("SUB "), std::string::npos);
}

TEST_F(NatsLinkTest, DrainFailsAtItsDeadlineWithoutTheServersAnswerOrWithACallbackRunning) {
  dialer_.script = [](const std::string&, int) {
    natsfake::Script s;
    // Affects later PINGs only, so connect() still succeeds while the drain's PING gets no reply.
    s.answerPings = false;
    return s;
  };
  connect();
  Gate gate;
  auto sid = conn_->queueSubscribe("*", "", gate.callback());
  ASSERT_TRUE(sid);
  auto pipe = dialer_.pipe(0);
  pipe->send(msg("hold1"));
  ASSERT_TRUE(gate.waitEntered(1));

  // Both conditions are unmet here: no PONG has come and hold1 is in its callback.
  EXPECT_EQ(conn_->drain(*sid, Clock::now() + 100ms).message(), "nats: timeout");
  ASSERT_TRUE(pipe->waitForWritten("UNSUB 1\r\n"));
  // The answer comes late; the callback still holds its message.
  pipe->send("PONG\r\n");
  // With the PONG sent, the running callback alone is enough to make the drain time out.
  EXPECT_EQ(conn_->drain(*sid, Clock::now() + 100ms).message(), "nats: timeout");
  EXPECT_EQ(conn_->pendingMessages(*sid), 1);
  gate.open();
  // No further PONG is sent, so this succeeds on the late answer to the first call's PING. Three
  // drains of one subscription write a single UNSUB.
  EXPECT_FALSE(conn_->drain(*sid, Clock::now() + 5s));
  EXPECT_EQ(occurrences(pipe->written(), "UNSUB 1\r\n"), 1u);
}

TEST_F(NatsLinkTest, LinkThreadIsAliveIdleOrReconnectingAndNotWhenStuck) {
  std::atomic<bool> refuse{false};
  dialer_.script = [&](const std::string&, int) {
    natsfake::Script s;
    s.refuseTcp = refuse.load();
    return s;
  };
  std::mutex mutex;
  std::condition_variable cv;
  bool stuck = false;
  bool sawPause = false;
  // A copy of the dialer's hooks with one replaced: dials still go to the fake servers, but pauses
  // are no longer recorded as events.
  nats::Hooks hooks = dialer_.hooks();
  // The pause hook runs on the link thread, between its waits: holding it there
  // is what a thread stuck in its own work looks like.
  hooks.onReconnectPause = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mutex);
    sawPause = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !stuck; });
  };
  // Built by hand because the fixture's connect() would install the dialer's own hooks.
  std::vector<nats::Option> options = options_;
  options.push_back(nats::withHooks(hooks));
  auto conn = nats::Connection::connect("nats://a:1", options);
  ASSERT_TRUE(conn);
  conn_ = *conn;

  EXPECT_TRUE(conn_->alive(1s)) << "idle, waiting for the server";
  ASSERT_FALSE(conn_->subscribe("*", [](nats::Message&&) {}));
  dialer_.pipe(0)->send(msg("m1") + msg("m2"));
  EXPECT_TRUE(conn_->alive(1s));

  refuse = true;
  dialer_.pipe(0)->hangUp();
  ASSERT_TRUE(waitForStatus(Status::Reconnecting));
  // Repeated so that the probes fall at different points of the dial and pause cycle.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn_->alive(1s)) << "reconnecting is no fault";

  {
    std::unique_lock lock(mutex);
    stuck = true;
    // Reset under the same lock that sets stuck. A hook that then sets sawPause finds stuck true
    // and stays in its wait, so the probe below meets a held thread.
    sawPause = false;
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return sawPause; }));
  }
  EXPECT_FALSE(conn_->alive(100ms));
  {
    std::lock_guard lock(mutex);
    // Must come before close(), as the link thread is still inside the hook.
    stuck = false;
    cv.notify_all();
  }
  EXPECT_TRUE(conn_->alive(1s));
  conn_->close();
  EXPECT_TRUE(conn_->alive(1s)) << "closed: no thread left to be stuck";
}

}  // namespace
