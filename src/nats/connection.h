#pragma once
// A connection to a NATS server list that keeps itself up: it reconnects after
// a lost link, renews its subscriptions, answers the server's PINGs, sends its
// own, and delivers each subscription's messages on a thread of its own.
//
// Threads: safe for concurrent use. The connection runs a link thread (reads
// and parses, and runs the reconnect procedure while the link is down), a
// writer thread (writes buffered protocol lines), a ping thread (queues the
// periodic PING and finds the link stale, also while a write is blocked), a
// report thread (report lines and the closed handler), and one delivery
// thread per subscription. No lock is held across I/O or a callback.
//
// Lifetime: the destructor closes the link and joins every thread; it must not
// run on one of the connection's own threads (a callback).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nats/handshake.h"
#include "nats/message.h"
#include "nats/options.h"
#include "nats/parser.h"
#include "nats/protocol.h"
#include "nats/reporter.h"
#include "nats/server_url.h"
#include "nats/subscription.h"
#include "nats/transport/stream.h"
#include "util/error.h"
#include "util/heartbeat.h"

namespace nats {

// Servers learnt from INFO lines that the pool keeps beyond the configured
// ones, more than a real cluster announces; more are ignored, so that a
// server, or whoever alters its INFO on the way, cannot grow the pool without
// end.
inline constexpr std::size_t kMaxAnnouncedServers = 64;

class Connection {
 public:
  enum class Status { Connecting, Connected, Reconnecting, Closed };

  // Parses the server list, applies the options in order over the defaults,
  // and tries each server once. Fails with the list's parse error, or when no
  // server completes the handshake and retryOnFailedConnect is off; with it
  // on, succeeds anyway and keeps trying in the background.
  [[nodiscard]] static util::Result<std::shared_ptr<Connection>> connect(std::string_view servers,
                                                                        std::span<const Option> options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Subscribes without a queue group. The callback runs on the subscription's
  // own thread, one message at a time, in arrival order. Sent at once when the
  // link is up, otherwise at the next handshake; renewed after each reconnect.
  [[nodiscard]] util::Error subscribe(std::string subject, std::function<void(Message&&)> callback);
  // As subscribe(), as a member of the queue group `queue` (empty: none): the
  // server gives each message to one member of the group. Returns the
  // subscription's id. Fails on a queue name with white space in it.
  // atOnce (may be empty): handles messages at once on the reader's thread
  // while the callback's thread has none left; see Subscription.
  [[nodiscard]] util::Result<std::uint64_t> queueSubscribe(std::string subject, std::string queue,
                                                           std::function<void(Message&&)> callback,
                                                           Subscription::AtOnce atOnce = {});

  // Ends a subscription in order: sends UNSUB and waits for the server's answer
  // to a PING behind it, after which the server sends nothing more for it (on a
  // link that is down there is nothing to end: it is simply not renewed). Then
  // waits until every message received for it has been through the callback.
  // Fails with "nats: timeout" when the deadline passes first (the subscription
  // then stays ended at the server, and a later call waits again), with "nats:
  // connection closed" when closing discarded messages, and with "nats: invalid
  // subscription" for an id that was never a subscription of this connection.
  [[nodiscard]] util::Error drain(std::uint64_t sid, std::chrono::steady_clock::time_point deadline);

  // Messages of the subscription received and not yet through its callback (also
  // after drain(); 0 for an unknown id).
  std::int64_t pendingMessages(std::uint64_t sid) const;

  // Liveness: true when the link thread goes round its loop within `timeout`,
  // or is waiting for the server (reading, pausing between reconnects, in a
  // handshake): a server that is down or silent is no fault of this process.
  // False means the thread is stuck in its own work. True once closed. Never
  // takes the connection's mutex, so it answers even when that is held for good.
  bool alive(std::chrono::milliseconds timeout);

  // Sends a PING and waits for its PONG. Fails on time-out ("nats: timeout")
  // or when the link is lost or closed meanwhile ("nats: connection closed").
  [[nodiscard]] util::Error flush(std::chrono::milliseconds timeout);

  // Queues a message. While the link is down it is held within the reconnect
  // buffer's limit, or refused at once when that limit is -1.
  [[nodiscard]] util::Error publish(std::string_view subject, std::string_view reply, std::string_view payload);

  // The most recent error recorded on the connection, or none.
  util::Error lastError() const;
  Status status() const;
  // Closes the link for good, and ends at once a connection attempt that the
  // link thread is making (only a host name being resolved runs its course),
  // so that the destructor need not wait for the attempt's time-outs.
  // Idempotent.
  void close();

  // The servers that reconnects try, in their current order ("host:port").
  std::vector<std::string> serverPool() const;
  // The server connected to, or being tried while reconnecting ("host:port").
  std::string currentServer() const;

  // Messages dropped at a subscription's pending limits (slow consumer), over
  // the connection's life and all its subscriptions.
  std::uint64_t droppedMessages() const { return dropped_.load(std::memory_order_relaxed); }

  // Figures for monitoring, taken together.
  struct Stats {
    Status status = Status::Connecting;
    std::string server;  // "host:port" of the link, or of the server tried next while down
    std::uint64_t reconnects = 0;           // links brought up again after one was lost
    std::uint64_t slowConsumerDropped = 0;  // messages refused by the pending limits
    std::size_t subscriptions = 0;
  };
  Stats stats() const;

 private:
  struct ServerEntry {
    explicit ServerEntry(ServerUrl u) : url(std::move(u)) {}
    ServerUrl url;
    int reconnects = 0;
    std::optional<ServerErrorKind> lastAuthError;
    std::string reachedAt;  // the address its last link went to, once it had one
  };
  // The reconnect procedure's pass over the pool, kept across lost links, so
  // that servers that drop every link at once still cost one pause per pass.
  // The configured servers anchor each pass: every one is tried once in it,
  // and the pause comes before the last of them. Announced servers are tried
  // in between, one at least, and more while the pass has spent less than the
  // reconnect wait on them: however many there are, they hold up a configured
  // server by one wait and one attempt per pass at most. With no configured
  // server left, the announced ones anchor the pass.
  struct Pass {
    std::size_t anchorsLeft = 0;  // anchor attempts still due; 0: the next attempt begins a pass
    std::size_t announcedTried = 0;
    std::chrono::steady_clock::duration announcedTime{};
  };
  struct NextAttempt {
    bool pauseFirst = false;  // the last attempt of its pass
    bool announced = false;   // counts against the pass's time for announced servers
  };
  struct PongWaiter {
    bool done = false;
    util::Error error;
  };
  enum class LinkEnd { Lost, Closed };

  Connection(Options options, std::vector<ServerUrl> servers);

  util::Error firstConnect();
  void startThreads();

  // Link thread.
  void linkLoop();
  LinkEnd readLoop();
  // What the reader holds between reads: a snapshot of the subscriptions and
  // the messages admitted for each since the last hand-over.
  struct Delivery {
    std::vector<std::shared_ptr<Subscription>> subs;
    std::vector<std::vector<Message>> batches;  // parallel to subs
    std::uint64_t version = ~std::uint64_t{0};
    void handOver();
  };
  bool handleItem(Item& item, Parser& parser, Delivery& delivery);
  void deliver(Item& item, Delivery& delivery);
  bool handleServerError(const std::string& rawText);
  bool reconnect();
  void writerLoop();
  void pingLoop();
  // "SUB <subject> [<queue>] <sid>\r\n".
  static std::string subLine(const Subscription& sub);
  bool drainingLocked(std::uint64_t sid) const;

  // All below: called with mutex_ held.
  void installLink(Link&& link, bool afterReconnect);
  void linkLost();
  // Ends the link from any thread (a failed write, a stale link, a server's
  // error), recording `error` unless it is none; the link thread reconnects.
  void dropLinkLocked(const util::Error& error);
  void closeLocked(bool notify);
  bool noteAuthError(ServerEntry& server, ServerErrorKind kind, const util::Error& error);
  // Moves the server last lost or tried to the back of the pool and picks the
  // next one (current_); none when the pool is empty.
  std::optional<NextAttempt> selectNextServer();
  void addDiscoveredServers(const ServerInfo& info);
  void dropAnnouncedDuplicates();
  void reportLocked(const std::string& error, const std::string* subject);
  std::chrono::milliseconds reconnectPause();
  void failWaitersLocked();

  const Options opts_;
  const HandshakeSettings handshakeSettings_;
  const bool secure_;     // the list holds a TLS entry
  const bool webSocket_;  // the list is of WebSocket entries

  mutable std::mutex mutex_;
  std::condition_variable cv_;        // flush waiters, reconnect pauses, the reader gathering
  std::condition_variable writerCv_;  // the writer
  std::condition_variable pingCv_;    // the ping thread
  Status status_ = Status::Connecting;
  bool closing_ = false;
  util::Error lastError_;
  std::vector<ServerEntry> pool_;
  std::size_t current_ = 0;
  Pass pass_;
  std::function<std::uint64_t()> random_;

  std::shared_ptr<transport::Stream> stream_;
  bool linkUp_ = false;  // the writer may write to stream_
  bool linkTls_ = false;
  bool everConnected_ = false;
  std::uint64_t clientId_ = 0;
  std::int64_t maxPayload_ = 0;
  std::string leftover_;  // bytes read past the handshake, for the link thread's parser
  std::string outBuf_;
  std::deque<std::shared_ptr<PongWaiter>> pongs_;  // null entries: PINGs nobody waits for
  int pingsOut_ = 0;
  std::chrono::steady_clock::time_point nextPing_;

  std::vector<std::shared_ptr<Subscription>> subs_;
  std::atomic<std::uint64_t> subsVersion_{0};
  std::atomic<std::uint64_t> dropped_{0};  // written by the link thread only
  std::uint64_t nextSid_ = 1;
  // Subscriptions being ended, never renewed; each with the PING sent behind its
  // UNSUB (none when the link was down).
  struct Draining {
    std::uint64_t sid;
    std::shared_ptr<PongWaiter> answered;
  };
  std::vector<Draining> draining_;
  std::vector<std::shared_ptr<Subscription>> drained_;  // ended; kept for pendingMessages()

  // Liveness (alive()): the link thread beats on entering and on leaving each
  // wait for the server, never with mutex_ held, so the count is odd while it
  // waits.
  util::Heartbeat linkBeat_;
  std::uint64_t reconnects_ = 0;

  Reporter reporter_;  // after the state it reads, before the threads that post to it
  std::jthread linkThread_;
  std::jthread writerThread_;
  std::jthread pingThread_;
};

}  // namespace nats
