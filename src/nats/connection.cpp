/*
 * Sets up a NATS connection, queues its outgoing protocol lines, and runs the threads that write
 * them and watch the link. connect() parses the list, tries the servers in shuffled order and
 * starts the threads after that. Callers append SUB, UNSUB, PUB and PING lines to outBuf_ under
 * mutex_; the writer swaps the buffer out and writes it with the mutex released. PONGs carry no
 * id, so pongs_ keeps one entry per PING in sending order, and code that appends a PING must push
 * its entry under the same lock. dropLinkLocked() ends one link, closeLocked() the whole
 * connection.
 */
#include "nats/connection.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "util/quote.h"
#include "util/thread_name.h"

namespace nats {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kClosed = "nats: connection closed";

// write() may take part of the line: if 4 of 10 bytes go out, the loop goes on with the other 6.
// An error or a zero return drops the rest.
void writeToStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool anyTls(const std::vector<ServerUrl>& servers) {
  return std::any_of(servers.begin(), servers.end(), [](const ServerUrl& s) { return s.demandsTls(); });
}

// Space, tab, CR and LF delimit the fields and lines of the protocol, so one of them inside a name
// would shift the fields or start a new line. Empty text passes: an empty queue name means no
// group, and validSubject() adds its own check for emptiness.
bool validToken(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool validSubject(std::string_view subject) { return !subject.empty() && validToken(subject); }

HandshakeSettings settingsFrom(const Options& o, bool secure) {
  HandshakeSettings s;
  s.name = o.name;
  s.user = o.user;
  s.password = o.password;
  s.tlsRequired = secure;
  s.connectTimeout = o.connectTimeout;
  // The settings are const once stored in the connection, but the canceller is shared through a
  // pointer, so closeLocked() can still use it to stop a handshake running on another thread.
  s.cancel = std::make_shared<transport::Canceller>();
  return s;
}

}  // namespace

// One entry that demands TLS makes it required for the whole list. The initialisers read servers
// before the body moves its entries into pool_, and opts_ must stay declared ahead of
// handshakeSettings_, which is built from it.
Connection::Connection(Options options, std::vector<ServerUrl> servers)
    : opts_(std::move(options)),
      handshakeSettings_(settingsFrom(opts_, anyTls(servers))),
      secure_(anyTls(servers)),
      webSocket_(!servers.empty() && servers.front().isWebSocket()) {
  if (opts_.hooks.random) {
    random_ = opts_.hooks.random;
  } else {
    random_ = [rng = std::mt19937_64(std::random_device{}())]() mutable { return rng(); };
  }
  // Shuffled once; reconnects then rotate through this order.
  for (std::size_t i = servers.size(); i > 1; --i) {
    // Fisher-Yates: with three servers, i = 3 swaps the last place with one of places 0 to 2, then
    // i = 2 swaps the middle one with place 0 or 1.
    std::swap(servers[i - 1], servers[random_() % i]);
  }
  for (ServerUrl& url : servers) pool_.push_back(ServerEntry(std::move(url)));
}

util::Result<std::shared_ptr<Connection>> Connection::connect(std::string_view servers,
                                                             std::span<const Option> options) {
  auto list = parseServerList(servers);
  if (!list) return list.error();
  Options opts;
  for (const Option& apply : options) {
    if (apply) apply(opts);
  }
  std::shared_ptr<Connection> conn(new Connection(std::move(opts), std::move(*list)));
  // On failure firstConnect() has already set Closed, so the destructor's close() returns at once
  // without posting the closed handler, and there are no threads to join.
  if (auto err = conn->firstConnect(); err) return err;
  conn->startThreads();
  return conn;
}

util::Error Connection::firstConnect() {
  util::Error failure;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    ServerUrl url;
    {
      // The handshake works on a copy of the URL, so that mutex_ is not held during network I/O.
      std::lock_guard lock(mutex_);
      current_ = i;
      url = pool_[i].url;
    }
    HandshakeOutcome outcome = handshake(url, handshakeSettings_, opts_.hooks);
    std::lock_guard lock(mutex_);
    if (outcome.link) {
      installLink(std::move(*outcome.link), false);
      return util::Error();
    }
    // A server that could not be reached over TCP also wipes the error of the one before it. If
    // the first server rejects the login and the second refuses the connection, the caller gets
    // the general "no servers available" text, not the login error.
    if (outcome.failure.tcpFailed) {
      lastError_ = util::Error();
      failure = util::Error();
      continue;
    }
    lastError_ = outcome.failure.error;
    failure = outcome.failure.error;
    if (outcome.failure.clientId != 0) clientId_ = outcome.failure.clientId;
    if (outcome.failure.serverError && isAuthError(*outcome.failure.serverError)) {
      noteAuthError(pool_[i], *outcome.failure.serverError, outcome.failure.error);
    }
  }
  std::lock_guard lock(mutex_);
  // Success without a link: the status tells publish() and queueSubscribe() that the link is down,
  // and lastError_ keeps what the last attempt left.
  if (opts_.retryOnFailedConnect) {
    status_ = Status::Reconnecting;
    return util::Error();
  }
  status_ = Status::Closed;
  closing_ = true;
  return failure ? failure : util::Error("nats: no servers available for connection");
}

void Connection::startThreads() {
  writerThread_ = std::jthread([this] { writerLoop(); });
  pingThread_ = std::jthread([this] { pingLoop(); });
  linkThread_ = std::jthread([this] {
    linkLoop();
    // Runs once the loop has ended for good; from then on alive() answers true instead of waiting
    // for a beat that cannot come.
    linkBeat_.stop();
  });
}

Connection::~Connection() {
  close();
  if (linkThread_.joinable()) linkThread_.join();
  if (writerThread_.joinable()) writerThread_.join();
  if (pingThread_.joinable()) pingThread_.join();
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mutex_);
    // The lists are emptied into a local so that the delivery threads are joined with mutex_ free.
    // A callback still running may call publish() or status(), which need the mutex, and joining
    // it under the lock would deadlock.
    subs.swap(subs_);
    subs.insert(subs.end(), drained_.begin(), drained_.end());
    drained_.clear();
  }
  subs.clear();  // joins the delivery threads
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  closeLocked(true);
}

void Connection::dropLinkLocked(const util::Error& error) {
  if (error) lastError_ = error;
  // Cleared before the stream is closed: the close makes a write in progress fail, and the writer,
  // seeing linkUp_ false, then does not drop the link a second time. status_ is left as it is
  // here.
  linkUp_ = false;
  // Closing ends a blocked write and the link thread's read; the notice ends its
  // gathering wait. That thread then reconnects.
  if (stream_) stream_->close();
  cv_.notify_all();
}

void Connection::closeLocked(bool notify) {
  // Makes a repeated close harmless: the closed handler is posted once at most.
  if (status_ == Status::Closed) return;
  status_ = Status::Closed;
  closing_ = true;
  linkUp_ = false;
  if (stream_) stream_->close();
  // An attempt in progress on the link thread ends at once, not at its time-out.
  handshakeSettings_.cancel->cancel();
  failWaitersLocked();
  outBuf_.clear();
  for (const auto& sub : subs_) sub->close();
  for (const auto& sub : drained_) sub->close();
  // Posted rather than called, because mutex_ is held here and the handler may call back into the
  // connection.
  if (notify && opts_.closedHandler) reporter_.post(opts_.closedHandler);
  cv_.notify_all();
  writerCv_.notify_all();
  pingCv_.notify_all();
}

void Connection::failWaitersLocked() {
  for (const auto& waiter : pongs_) {
    // Null entries are periodic PINGs without a waiter, and an entry already done belongs to a
    // flush() that timed out. drain() waits on these entries too, but looks at done alone and
    // ignores the error.
    if (waiter && !waiter->done) {
      waiter->done = true;
      waiter->error = util::Error(kClosed);
    }
  }
  pongs_.clear();
  cv_.notify_all();
}

util::Error Connection::subscribe(std::string subject, std::function<void(Message&&)> callback) {
  auto sid = queueSubscribe(std::move(subject), std::string(), std::move(callback));
  return sid ? util::Error() : sid.error();
}

util::Result<std::uint64_t> Connection::queueSubscribe(std::string subject, std::string queue,
                                                       std::function<void(Message&&)> callback,
                                                       Subscription::AtOnce atOnce) {
  if (!validSubject(subject)) return util::Error("nats: invalid subject");
  if (!validToken(queue)) return util::Error("nats: invalid queue name");
  if (!callback) return util::Error("nats: invalid subscription callback");
  std::lock_guard lock(mutex_);
  if (status_ == Status::Closed) return util::Error(kClosed);
  const std::uint64_t sid = nextSid_++;
  auto sub = std::make_shared<Subscription>(sid, std::move(subject), std::move(callback), opts_.pendingMsgsLimit,
                                            opts_.pendingBytesLimit, std::move(queue), std::move(atOnce));
  // While down, the handshake that brings the link up sends it with the rest.
  if (status_ == Status::Connected) {
    outBuf_ += subLine(*sub);
    writerCv_.notify_one();
  }
  subs_.push_back(std::move(sub));
  // The reader works from a snapshot of subs_ tagged with a version; a change to the list without
  // a new version would leave that snapshot out of date.
  ++subsVersion_;
  return sid;
}

std::string Connection::subLine(const Subscription& sub) {
  std::string line = "SUB " + sub.subject() + " ";
  // Subject "orders" with queue "w" and id 7 gives "SUB orders w 7"; without a queue the field is
  // left out, giving "SUB orders 7".
  if (!sub.queue().empty()) line += sub.queue() + " ";
  return line + std::to_string(sub.sid()) + "\r\n";
}

bool Connection::drainingLocked(std::uint64_t sid) const {
  return std::any_of(draining_.begin(), draining_.end(), [&](const Draining& d) { return d.sid == sid; });
}

util::Error Connection::drain(std::uint64_t sid, Clock::time_point deadline) {
  const auto ofSid = [&](const auto& s) { return s->sid() == sid; };
  std::shared_ptr<Subscription> sub;
  {
    std::unique_lock lock(mutex_);
    if (const auto it = std::find_if(subs_.begin(), subs_.end(), ofSid); it != subs_.end()) {
      sub = *it;
      auto entry = std::find_if(draining_.begin(), draining_.end(), [&](const Draining& d) { return d.sid == sid; });
      // An entry already here comes from an earlier call that timed out or is still waiting. Its
      // waiter is reused, so UNSUB is not sent twice.
      if (entry == draining_.end()) {
        // A link that is down has taken the subscription with it, and the next
        // one will not renew it.
        std::shared_ptr<PongWaiter> answered;
        if (status_ == Status::Connected) {
          answered = std::make_shared<PongWaiter>();
          pongs_.push_back(answered);
          outBuf_ += "UNSUB " + std::to_string(sid) + "\r\nPING\r\n";
          writerCv_.notify_one();
        }
        draining_.push_back(Draining{sid, std::move(answered)});
        entry = std::prev(draining_.end());
      }
      // The server answers in order: whatever it sent before the PONG has been
      // read, and counted as pending, once the PONG is. A lost link ends the
      // wait as well: nothing more comes for the subscription on any link.
      const std::shared_ptr<PongWaiter> answered = entry->answered;
      if (answered && !cv_.wait_until(lock, deadline, [&] { return answered->done; })) {
        return util::Error("nats: timeout");
      }
      std::erase_if(draining_, [&](const Draining& d) { return d.sid == sid; });
      std::erase(subs_, sub);
      drained_.push_back(sub);
      ++subsVersion_;
    } else if (const auto done = std::find_if(drained_.begin(), drained_.end(), ofSid); done != drained_.end()) {
      sub = *done;
    } else {
      return util::Error("nats: invalid subscription");
    }
  }
  // Waits with mutex_ released, since the callbacks being waited for may need it; status() below
  // locks it again for the same reason.
  if (sub->waitIdle(deadline)) return util::Error();
  return util::Error(status() == Status::Closed ? kClosed : "nats: timeout");
}

std::int64_t Connection::pendingMessages(std::uint64_t sid) const {
  std::lock_guard lock(mutex_);
  for (const auto* list : {&subs_, &drained_}) {
    for (const auto& sub : *list) {
      if (sub->sid() == sid) return sub->pendingMessages();
    }
  }
  return 0;
}

bool Connection::alive(std::chrono::milliseconds timeout) {
  const std::uint64_t seen = linkBeat_.count();
  // Odd: waiting for the server, which is no wedge however long it takes.
  if (seen % 2 == 1 || linkBeat_.stopped()) return true;
  return linkBeat_.waitPast(seen, timeout);
}

util::Error Connection::publish(std::string_view subject, std::string_view reply, std::string_view payload) {
  if (!validSubject(subject)) return util::Error("nats: invalid subject");
  if (!reply.empty() && !validSubject(reply)) return util::Error("nats: invalid reply subject");
  std::lock_guard lock(mutex_);
  if (status_ == Status::Closed) return util::Error(kClosed);
  // A maximum of zero or less means no limit is applied.
  if (maxPayload_ > 0 && static_cast<std::int64_t>(payload.size()) > maxPayload_) {
    return util::Error("nats: maximum payload exceeded");
  }
  const std::size_t before = outBuf_.size();
  if (status_ != Status::Connected) {
    // An upper estimate: 32 covers "PUB ", two spaces, two line ends and up to 20 digits of
    // length, 30 bytes in all. Subject "foo" with a 5-byte payload counts as 40, though the lines
    // take 18.
    const std::size_t size = subject.size() + reply.size() + payload.size() + 32;
    if (opts_.reconnectBufSize < 0 || before + size > static_cast<std::size_t>(opts_.reconnectBufSize)) {
      return util::Error("nats: outbound buffer limit exceeded");
    }
  }
  outBuf_ += "PUB ";
  outBuf_ += subject;
  outBuf_ += ' ';
  if (!reply.empty()) {
    outBuf_ += reply;
    outBuf_ += ' ';
  }
  outBuf_ += std::to_string(payload.size());
  outBuf_ += "\r\n";
  outBuf_ += payload;
  outBuf_ += "\r\n";
  // The writer takes the whole buffer in one swap, so lines added behind others go out with them
  // and need no further wake-up.
  if (before == 0 && status_ == Status::Connected) writerCv_.notify_one();
  return util::Error();
}

util::Error Connection::flush(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return util::Error("nats: bad timeout");
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  if (status_ == Status::Closed) return util::Error(kClosed);
  auto waiter = std::make_shared<PongWaiter>();
  pongs_.push_back(waiter);
  outBuf_ += "PING\r\n";
  if (status_ == Status::Connected) writerCv_.notify_one();
  if (!cv_.wait_until(lock, deadline, [&] { return waiter->done; })) {
    // Keeps its place in the queue so that later PONGs still match their PINGs.
    waiter->done = true;
    return util::Error("nats: timeout");
  }
  return waiter->error;
}

util::Error Connection::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

Connection::Status Connection::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string Connection::currentServer() const {
  std::lock_guard lock(mutex_);
  return current_ < pool_.size() ? pool_[current_].url.hostPort() : std::string();
}

Connection::Stats Connection::stats() const {
  std::lock_guard lock(mutex_);
  Stats s;
  s.status = status_;
  if (current_ < pool_.size()) s.server = pool_[current_].url.hostPort();
  s.reconnects = reconnects_;
  s.slowConsumerDropped = dropped_.load(std::memory_order_relaxed);
  // A subscription being drained still counts until its PONG arrives and drain() moves it to
  // drained_.
  s.subscriptions = subs_.size();
  return s;
}

std::vector<std::string> Connection::serverPool() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const ServerEntry& s : pool_) out.push_back(s.url.hostPort());
  return out;
}

void Connection::reportLocked(const std::string& error, const std::string* subject) {
  std::string line = error + " on connection [" + std::to_string(clientId_) + "]";
  if (subject != nullptr) {
    line += " for subscription on ";
    util::appendQuoted(line, *subject);
  }
  line += '\n';
  // The sink is copied into the task and runs on the reporter's thread, so it may call into the
  // connection although mutex_ is held here.
  auto sink = opts_.hooks.report;
  reporter_.post([sink = std::move(sink), line = std::move(line)] {
    if (sink) {
      sink(line);
    } else {
      writeToStderr(line);
    }
  });
}

void Connection::writerLoop() {
  util::nameThisThread("nats-writer");
  std::string data;
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (!linkUp_ || outBuf_.empty()) {
      writerCv_.wait(lock);
      continue;
    }
    // Swapping with the cleared string hands its capacity back to outBuf_, so the two buffers are
    // reused in turn. The local stream pointer keeps the stream alive during the unlocked write,
    // even if the link is replaced meanwhile.
    data.swap(outBuf_);
    std::shared_ptr<transport::Stream> stream = stream_;
    lock.unlock();
    util::Error err = stream->write(data);
    data.clear();
    lock.lock();
    // A failure counts only against the link it happened on: by now stream_ may be a newer one, or
    // another thread may have dropped this one. The empty error leaves lastError_ untouched.
    if (err && stream_ == stream && linkUp_) dropLinkLocked(util::Error());
  }
}

// Apart from the writer: a write blocked on a server that stopped reading must
// not hold up the PINGs that find it stale.
void Connection::pingLoop() {
  util::nameThisThread("nats-ping");
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (!linkUp_) {
      pingCv_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (now < nextPing_) {
      pingCv_.wait_until(lock, nextPing_);
      continue;
    }
    // Counted from now, not from the missed time, so a late wake-up does not cause a burst of
    // PINGs.
    nextPing_ = now + opts_.pingInterval;
    // With a limit of 2 and no reset in between, the first two rounds send a PING and the third,
    // reaching 3, drops the link instead.
    if (++pingsOut_ > opts_.maxPingsOut) {
      dropLinkLocked(util::Error("nats: stale connection"));
      continue;
    }
    outBuf_ += "PING\r\n";
    // The null entry takes this PING's place in the queue, so that its PONG is not credited to a
    // flush() or drain() queued behind it.
    pongs_.push_back(nullptr);
    writerCv_.notify_one();
  }
}

}  // namespace nats
