// The link thread of Connection: reading and parsing while the link is up,
// the reconnect procedure while it is down.
#include "nats/connection.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "util/thread_name.h"

namespace nats {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 256 * 1024;

// While messages come closer together than kGather, the reader lets them gather
// that long before each read: at a steady moderate rate one wake-up and one read
// (and one hand-over, one wake-up of the delivery thread and of the threads
// after it) then serve several messages instead of one. A read that fills the
// buffer (a backlog) or that had to wait for its data ends the gathering. What
// arrives, PINGs included, waits at most kGather longer.
constexpr auto kGather = std::chrono::milliseconds(2);
constexpr auto kWaitedRead = std::chrono::microseconds(100);

}  // namespace

void Connection::linkLoop() {
  util::nameThisThread("nats-link");
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
    }
    if (status() == Status::Connected) {
      if (readLoop() == LinkEnd::Closed) return;
      std::lock_guard lock(mutex_);
      if (closing_) return;
      linkLost();
      if (!opts_.allowReconnect) {
        closeLocked(true);
        return;
      }
    }
    if (!reconnect()) return;
  }
}

Connection::LinkEnd Connection::readLoop() {
  Parser parser;
  std::shared_ptr<transport::Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = stream_;
    if (maxPayload_ > 0) parser.setMaxPayload(maxPayload_);
    parser.feed(leftover_);
    leftover_.clear();
  }
  if (!stream) return LinkEnd::Lost;
  Delivery delivery;
  std::vector<char> buf(kReadChunk);
  bool gather = false;
  Clock::time_point lastRead = Clock::now() - kGather;
  while (true) {
    while (auto item = parser.next()) {
      if (!handleItem(*item, parser, delivery)) return LinkEnd::Closed;
    }
    delivery.handOver();
    if (parser.failed()) return LinkEnd::Lost;
    if (gather) {
      // Ended early by a close, or by a link dropped from another thread.
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, lastRead + kGather, [&] { return closing_ || !linkUp_; });
    }
    const auto start = Clock::now();
    linkBeat_.beat();
    auto n = stream->read(buf);
    linkBeat_.beat();
    if (!n || *n == 0) return LinkEnd::Lost;
    const auto now = Clock::now();
    gather = *n < buf.size() && (gather ? now - start < kWaitedRead : now - lastRead < kGather);
    lastRead = now;
    parser.feed(std::string_view(buf.data(), *n));
  }
}

void Connection::Delivery::handOver() {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (!batches[i].empty()) subs[i]->enqueue(batches[i]);
  }
}

void Connection::deliver(Item& item, Delivery& d) {
  if (d.version != subsVersion_.load()) {
    d.handOver();
    std::lock_guard lock(mutex_);
    d.subs = subs_;
    d.version = subsVersion_.load();
    d.batches.resize(d.subs.size());
  }
  std::size_t i = 0;
  while (i < d.subs.size() && d.subs[i]->sid() != item.sid) ++i;
  if (i == d.subs.size()) return;  // not ours (any more)
  Subscription& sub = *d.subs[i];
  if (item.badHeaders) {
    std::lock_guard lock(mutex_);
    lastError_ = util::Error("nats: message could not decode headers");
    reportLocked(lastError_.message(), &sub.subject());
  }
  const Subscription::Push admitted = sub.admit(Subscription::pendingSize(item.message));
  if (admitted == Subscription::Push::Queued) {
    d.batches[i].push_back(std::move(item.message));
    return;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (admitted == Subscription::Push::DroppedFirst) {
    std::lock_guard lock(mutex_);
    lastError_ = util::Error("nats: slow consumer, messages dropped");
    reportLocked(lastError_.message(), &sub.subject());
  }
}

bool Connection::handleItem(Item& item, Parser& parser, Delivery& delivery) {
  switch (item.kind) {
    case Item::Kind::Msg:
      deliver(item, delivery);
      return true;
    case Item::Kind::Ping: {
      std::lock_guard lock(mutex_);
      if (linkUp_) {
        outBuf_ += "PONG\r\n";
        writerCv_.notify_one();
      }
      return true;
    }
    case Item::Kind::Pong: {
      std::lock_guard lock(mutex_);
      pingsOut_ = 0;
      if (!pongs_.empty()) {
        auto waiter = std::move(pongs_.front());
        pongs_.pop_front();
        if (waiter && !waiter->done) {
          waiter->done = true;
          cv_.notify_all();
        }
      }
      return true;
    }
    case Item::Kind::Info: {
      auto info = parseServerInfo(item.text);
      if (!info) return true;  // a later INFO may be readable; the link itself is fine
      std::lock_guard lock(mutex_);
      if (info->clientId != 0) clientId_ = info->clientId;
      if (info->maxPayload > 0) {
        maxPayload_ = info->maxPayload;
        parser.setMaxPayload(info->maxPayload);
      }
      addDiscoveredServers(*info);
      return true;
    }
    case Item::Kind::Ok:
      return true;
    case Item::Kind::Err:
      return handleServerError(item.text);
  }
  return true;
}

// Returns false when the connection is to be closed for good. A lost link is
// left to the server's closing the socket, or forced here.
bool Connection::handleServerError(const std::string& rawText) {
  const std::string text = normalizeServerError(rawText);
  const ServerErrorKind kind = classifyServerError(text);
  std::lock_guard lock(mutex_);
  const util::Error error("nats: " + text);
  switch (kind) {
    case ServerErrorKind::StaleConnection:
    case ServerErrorKind::MaxConnections:
      dropLinkLocked(error);
      return true;
    case ServerErrorKind::PermissionsViolation:
      lastError_ = error;
      reportLocked(error.message(), nullptr);
      return true;
    case ServerErrorKind::Other:
      lastError_ = error;
      closeLocked(true);
      return false;
    default:  // authorization errors
      lastError_ = error;
      if (noteAuthError(pool_[current_], kind, error)) {
        closeLocked(true);
        return false;
      }
      return true;
  }
}

// True when the same server gave the same kind of authorization error last
// time without a good handshake in between: retrying would only repeat it.
bool Connection::noteAuthError(ServerEntry& server, ServerErrorKind kind, const util::Error& error) {
  if (everConnected_) reportLocked(error.message(), nullptr);
  if (server.lastAuthError == kind) return true;
  server.lastAuthError = kind;
  return false;
}

void Connection::linkLost() {
  status_ = Status::Reconnecting;
  linkUp_ = false;
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  failWaitersLocked();
  outBuf_.clear();
  pingsOut_ = 0;
}

void Connection::installLink(Link&& link, bool afterReconnect) {
  ServerEntry& server = pool_[current_];
  server.reconnects = 0;
  server.lastAuthError.reset();
  server.reachedAt = link.peerAddress;
  dropAnnouncedDuplicates();
  lastError_ = util::Error();  // what the failed attempts recorded is over
  stream_ = std::shared_ptr<transport::Stream>(std::move(link.stream));
  leftover_ = std::move(link.leftover);
  linkTls_ = link.tls;
  clientId_ = link.info.clientId;
  if (link.info.maxPayload > 0) maxPayload_ = link.info.maxPayload;
  addDiscoveredServers(link.info);
  status_ = Status::Connected;
  everConnected_ = true;
  linkUp_ = true;
  pingsOut_ = 0;
  nextPing_ = Clock::now() + opts_.pingInterval;
  // Subscriptions first, then what was held while down.
  std::string lines;
  for (const auto& sub : subs_) {
    if (!drainingLocked(sub->sid())) lines += subLine(*sub);
  }
  outBuf_.insert(0, lines);
  if (afterReconnect) {
    // A flush of its own; nobody waits for its result.
    outBuf_ += "PING\r\n";
    pongs_.push_back(nullptr);
  }
  writerCv_.notify_one();
  pingCv_.notify_one();
}

std::optional<Connection::NextAttempt> Connection::selectNextServer() {
  if (pool_.empty()) return std::nullopt;
  ServerEntry last = std::move(pool_[current_]);
  pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(current_));
  // The server just lost or tried goes to the back of the line.
  if (opts_.maxReconnect < 0 || last.reconnects < opts_.maxReconnect) pool_.push_back(std::move(last));
  current_ = 0;
  if (pool_.empty()) return std::nullopt;

  const auto configured = static_cast<std::size_t>(
      std::count_if(pool_.begin(), pool_.end(), [](const ServerEntry& e) { return !e.url.implicit; }));
  const std::size_t anchors = configured > 0 ? configured : pool_.size();
  const std::size_t announced = pool_.size() - anchors;
  if (pass_.anchorsLeft == 0) {
    pass_ = Pass{anchors, 0, {}};
  } else {
    pass_.anchorsLeft = std::min(pass_.anchorsLeft, anchors);  // the pool may have shrunk meanwhile
  }
  // One announced server a pass at least, however short the wait.
  const bool announcedDue = pass_.announcedTried < announced &&
                            (pass_.announcedTried == 0 || pass_.announcedTime < Clock::duration(opts_.reconnectWait));
  // The pool's order within each kind is the rotation: the first entry is the
  // one tried longest ago. Announced entries passed over keep their places.
  NextAttempt next;
  while (current_ < pool_.size() && configured > 0 && pool_[current_].url.implicit && !announcedDue) ++current_;
  if (configured > 0 && pool_[current_].url.implicit) {
    ++pass_.announcedTried;
    next.announced = true;
  } else {
    next.pauseFirst = --pass_.anchorsLeft == 0;
  }
  return next;
}

void Connection::addDiscoveredServers(const ServerInfo& info) {
  const auto& urls = webSocket_ ? info.wsConnectUrls : info.connectUrls;
  const std::string scheme = webSocket_ ? (secure_ ? "wss" : "ws") : (secure_ ? "tls" : "nats");
  // Runs under the mutex and an INFO line can name many thousands: linear work
  // only, and a bounded pool.
  std::unordered_set<std::string> known;
  std::size_t announced = 0;
  for (const ServerEntry& s : pool_) {
    known.insert(s.url.hostPort());
    // A node announces itself by address, also the one a host name led to.
    if (!s.reachedAt.empty()) known.insert(s.reachedAt);
    if (s.url.implicit) ++announced;
  }
  // Nodes announced by address are checked under the host name of the server
  // that announced them: their certificates name hosts, seldom addresses.
  const ServerUrl& via = pool_[current_].url;
  const std::string tlsName = via.hostIsAddress() ? via.tlsName : via.host;
  for (const std::string& hostPort : urls) {
    if (announced >= kMaxAnnouncedServers) return;
    auto url = parseServerUrl(scheme + "://" + hostPort);
    if (!url || !known.insert(url->hostPort()).second) continue;
    url->implicit = true;
    if (url->hostIsAddress()) url->tlsName = tlsName;
    pool_.push_back(ServerEntry(std::move(*url)));
    ++announced;
  }
}

// An announced entry for the address the current server's link went to is
// that same node under another name; the configured entry is kept.
void Connection::dropAnnouncedDuplicates() {
  const std::string& reached = pool_[current_].reachedAt;
  if (reached.empty()) return;
  const std::string address = reached;  // erasing may move the current entry
  for (std::size_t i = 0; i < pool_.size();) {
    if (i != current_ && pool_[i].url.implicit && pool_[i].url.hostPort() == address) {
      pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < current_) --current_;
    } else {
      ++i;
    }
  }
}

std::chrono::milliseconds Connection::reconnectPause() {
  const auto jitter = (secure_ || linkTls_) ? opts_.reconnectJitterTls : opts_.reconnectJitter;
  const auto span = static_cast<std::uint64_t>(jitter.count()) + 1;
  return opts_.reconnectWait + std::chrono::milliseconds(random_() % span);
}

// Tries the servers one after another until a handshake succeeds (true) or
// the connection is closed for good (false), one pause per pass (see Pass).
bool Connection::reconnect() {
  while (true) {
    ServerUrl url;
    NextAttempt next;
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mutex_);
      if (closing_) return false;
      const auto selected = selectNextServer();
      if (!selected) {
        if (!lastError_) lastError_ = util::Error("nats: no servers available for connection");
        closeLocked(true);
        return false;
      }
      next = *selected;
      if (next.pauseFirst) pause = reconnectPause();
      url = pool_[current_].url;
    }
    if (next.pauseFirst) {
      if (opts_.hooks.onReconnectPause) opts_.hooks.onReconnectPause(pause);
      linkBeat_.beat();
      std::unique_lock lock(mutex_);
      const bool closed = cv_.wait_for(lock, pause, [&] { return closing_; });
      lock.unlock();
      linkBeat_.beat();
      if (closed) return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (closing_) return false;
      ++pool_[current_].reconnects;
    }
    const Clock::time_point start = Clock::now();
    linkBeat_.beat();
    HandshakeOutcome outcome = handshake(url, handshakeSettings_, opts_.hooks);
    linkBeat_.beat();
    std::lock_guard lock(mutex_);
    if (next.announced) pass_.announcedTime += Clock::now() - start;
    if (closing_) {
      if (outcome.link) outcome.link->stream->close();
      return false;
    }
    if (outcome.link) {
      // A first link after a failed start is no reconnect.
      if (everConnected_) ++reconnects_;
      installLink(std::move(*outcome.link), true);
      return true;
    }
    if (outcome.failure.tcpFailed) {
      lastError_ = util::Error();
      continue;
    }
    lastError_ = outcome.failure.error;
    // Reports name the client id of the latest greeting.
    if (outcome.failure.clientId != 0) clientId_ = outcome.failure.clientId;
    if (outcome.failure.serverError && isAuthError(*outcome.failure.serverError) &&
        noteAuthError(pool_[current_], *outcome.failure.serverError, outcome.failure.error)) {
      closeLocked(true);
      return false;
    }
  }
}

}  // namespace nats
