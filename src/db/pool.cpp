#include "db/pool.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "db/poller.h"
#include "db/pool_parts.h"
#include "db/waker.h"
#include "util/thread_name.h"

namespace db {

namespace {

using pool_detail::bytesOf;
using pool_detail::Clock;

// Connection attempts in parallel: after a lull a burst wants twenty at once, and
// each attempt waits for the server's authentication.
constexpr int kOpeners = 4;

// The batches open on this thread, the latest first (Batch::outer_ links them).
thread_local Pool::Batch* openBatches = nullptr;

}  // namespace

util::Result<std::shared_ptr<Pool>> Pool::create(std::string connString, NoticeSink notices) {
  auto parsed = parseConnString(connString);
  if (!parsed) return parsed.error();
  auto waker = Waker::create();
  if (!waker) return waker.error();
  auto poller = Poller::create();
  if (!poller) return poller.error();
  auto settings =
      std::make_unique<Settings>(Settings{connectKeywords(*parsed, defaultTrustedRootsFile()), std::move(notices)});
  auto pool = std::make_unique<Pool>(PrivateTag{}, std::move(settings), std::move(*waker), std::move(*poller));
  return std::shared_ptr<Pool>(pool.release(), Ender{});
}

void Pool::Ender::operator()(Pool* pool) const {
  std::unique_ptr<Pool> owned(pool);
  if (!pool->onOwnThread()) return;  // ended here
  // Released by a completion that owned it, on a thread the pool must join: it
  // ends on a thread of its own, which nobody can wait for.
  std::thread([owned = std::move(owned)]() mutable {
    util::nameThisThread("pg-end");
    owned.reset();
  }).detach();
}

bool Pool::onOwnThread() const {
  const auto self = std::this_thread::get_id();
  return self == io_.get_id() ||
         std::any_of(openers_.begin(), openers_.end(), [&](const std::jthread& t) { return t.get_id() == self; });
}

Pool::Pool(PrivateTag, std::unique_ptr<Settings> settings, std::unique_ptr<Waker> waker,
           std::unique_ptr<Poller> poller)
    : settings_(std::move(settings)), waker_(std::move(waker)), poller_(std::move(poller)) {
  for (int i = 0; i < kOpeners; ++i) {
    openers_.emplace_back([this](std::stop_token stop) { openerLoop(stop); });
  }
  io_ = std::jthread([this] { ioLoop(); });
}

Pool::~Pool() {
  // Statements are failed before connection attempts in progress are waited for.
  for (auto& t : openers_) t.request_stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  waker_->wake();
  if (io_.joinable()) io_.join();
  {
    // Submitters woken by the end leave before the pool goes.
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [&] { return roomWaiters_ == 0; });
  }
  openers_.clear();  // joins; an attempt in progress is waited for (at most its connect_timeout)
}

// --- submitting ---

void Pool::submit(std::vector<Statement> statements, Completion done, Keys keys) {
  auto job = std::make_unique<Job>();
  job->done = std::move(done);
  job->orderKey = std::move(keys.order);
  if (!job->orderKey.empty() && statements.size() == 1) job->builder = keys.group;
  job->statements.reserve(statements.size());
  for (Statement& s : statements) {
    Job::Prepared p;
    p.sql = std::move(s.sql);
    p.params.reserve(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      // A text is its own text form: moved, not copied (a service list is tens of kilobytes).
      auto* text = std::get_if<std::string>(&s.params[i]);
      p.params.push_back(text != nullptr ? std::move(*text) : paramText(s.params[i]));
      if (!p.invalid && p.params.back().find('\0') != std::string::npos) {
        // Text parameters travel NUL-terminated; cutting the value short would
        // store something else than was given.
        p.invalid = util::Error("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
      }
    }
    job->bytes += bytesOf(p.sql, p.params);
    job->statements.push_back(std::move(p));
  }
  if (job->statements.empty()) return;

  Batch* const batch = batchOnThisThread();
  bool closed = false;
  {
    std::unique_lock lock(mu_);
    // The pool's own threads never wait here: they are the ones that make room.
    // Nor does a batch: it has promised not to.
    if (std::this_thread::get_id() != ioThreadId_ && batch == nullptr) {
      if (fullLocked()) {
        auto room = [&] { return stopping_ || roomLocked(); };
        ++roomWaiters_;
        noteRoomLocked();
        while (!room()) {
          roomCv_.wait(lock);
          // Whoever wakes takes the signal, let in or not, so that the next one can be sent.
          roomSignalled_ = false;
        }
        --roomWaiters_;
        noteRoomLocked();
        if (stopping_) {
          // Woken by the end, which waits for this thread to leave: the pool is
          // not touched again.
          closed = true;
          roomCv_.notify_all();
        }
      }
    }
    closed = closed || closed_;
    if (!closed) {
      pendingStatements_ += job->statements.size();
      pendingBytes_ += job->bytes;
      if (job->builder != nullptr) ++pendingGrouped_;
      noteRoomLocked();
      job->queuedAt = Clock::now();
      job->submittedAt = job->queuedAt;
      // Parked behind the one of its order key: nothing for the I/O thread yet.
      if (!enterOrderLocked(job)) return;
      holdIfUnreachableLocked(*job, job->queuedAt);
      queue_.push_back(std::move(job));
    }
  }
  if (closed) {
    failClosed(*job);
    return;
  }
  if (batch != nullptr) {
    batch->owed_ = true;
  } else {
    wakeIo();
  }
}

Pool::Batch::Batch(Pool& pool) : pool_(pool), outer_(openBatches) { openBatches = this; }

Pool::Batch::~Batch() {
  openBatches = outer_;
  if (owed_) pool_.sendOrWakeIo();
}

Pool::Batch* Pool::batchOnThisThread() {
  for (Batch* b = openBatches; b != nullptr; b = b->outer_) {
    if (&b->pool_ == this) return b;
  }
  return nullptr;
}

bool Pool::hasRoom() const { return room_.load(std::memory_order_relaxed); }

void Pool::noteRoomLocked() { room_.store(roomWaiters_ == 0 && !fullLocked(), std::memory_order_relaxed); }

bool Pool::fullLocked() const {
  return pendingStatements_ - pendingGrouped_ >= kMaxPending || pendingGrouped_ >= kMaxPendingGrouped ||
         pendingBytes_ >= kMaxPendingBytes;
}

bool Pool::roomLocked() const {
  return pendingStatements_ - pendingGrouped_ <= kMaxPending / 2 && pendingGrouped_ <= kMaxPendingGrouped / 2 &&
         pendingBytes_ <= kMaxPendingBytes / 2;
}

Pool::Outcome Pool::execute(std::string_view sql, std::span<const Param> params) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
  } w;
  std::vector<Statement> one;
  one.push_back(Statement{std::string(sql), std::vector<Param>(params.begin(), params.end())});
  submit(std::move(one), [&w](const Outcome& outcome) {
    // Notified under the lock: the waiter cannot return, and destroy w, before.
    std::lock_guard lock(w.mu);
    w.outcome = outcome;
    w.cv.notify_one();
  });
  if (Batch* batch = batchOnThisThread(); batch != nullptr && batch->owed_) {
    batch->owed_ = false;
    wakeIo();
  }
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.outcome.has_value(); });
  return std::move(*w.outcome);
}

util::Error Pool::ping() {
  auto r = execute(";", std::span<const Param>());
  if (!r) return r.error();
  return util::Error();
}

void Pool::wakeIo() {
  if (ioAsleep_.exchange(false)) waker_->wake();
}

void Pool::sendOrWakeIo() {
  {
    std::lock_guard lock(mu_);
    // Awake, or waiting for answers with statements queued: it goes round anyway.
    if (!ioAsleep_.load()) return;
    // Nothing left to place: it took the batch's statements in a pass of its own.
    if (queue_.size() == static_cast<std::size_t>(freshWanted_)) return;
    if (sendForIoLocked()) return;
  }
  wakeIo();
}

void Pool::forceWakeIo() {
  ioAsleep_.store(false);
  waker_->wake();
}

void Pool::requeueFront(std::vector<std::unique_ptr<Job>> jobs) {
  if (jobs.empty()) return;
  jobs = membersOf(std::move(jobs));
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      // Last first, so that they keep their order at the front.
      const auto now = Clock::now();
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        if (setAsideLocked(*it, now)) continue;
        if ((*it)->onLastAttempt()) ++freshWanted_;
        (*it)->queuedAt = now;
        holdIfUnreachableLocked(**it, now);
        queue_.push_front(std::move(*it));
      }
      // The I/O thread goes round again by itself; others must wake it.
      if (std::this_thread::get_id() == ioThreadId_) {
        ioRerun_ = true;
        return;
      }
    }
  }
  if (closed) {
    // An opener's, once the I/O thread has given up the queue.
    for (auto& job : jobs) failClosed(*job);
    return;
  }
  forceWakeIo();
}

void Pool::failClosed(Job& job) {
  for (auto& member : job.members) failClosed(*member);
  if (!job.done) return;
  const util::Error closed("database pool closed");
  for (std::size_t i = job.next; i < job.statements.size(); ++i) job.done(closed);
}

// The statement at job->next has its outcome: tell, then go on with the next one.
void Pool::advance(std::unique_ptr<Job> job, const Outcome& outcome) {
  if (job->isGroup()) {
    // Each member hears the group statement's outcome.
    for (auto& member : job->members) advance(std::move(member), outcome);
    return;
  }
  if (job->done) job->done(outcome);
  const std::size_t bytes = bytesOf(job->statements[job->next].sql, job->statements[job->next].params);
  ++job->next;
  job->attempts = 0;
  std::vector<std::unique_ptr<Job>> toFail;
  bool released = false;
  bool onIoThread = false;
  {
    std::lock_guard lock(mu_);
    hold_.release(job->hold);
    onIoThread = std::this_thread::get_id() == ioThreadId_;
    --pendingStatements_;
    pendingBytes_ -= bytes;
    if (job->builder != nullptr) --pendingGrouped_;
    noteRoomLocked();
    // One submitter at a time: it fills the room on its own, and twenty woken at
    // once would only queue on this lock.
    if (roomWaiters_ > 0 && !roomSignalled_ && roomLocked()) {
      roomSignalled_ = true;
      roomCv_.notify_one();
    }
    if (job->next == job->statements.size()) released = leaveOrderLocked(*job, toFail);
  }
  for (auto& parked : toFail) failClosed(*parked);
  if (released) {
    if (onIoThread) {
      ioRerun_ = true;
    } else {
      forceWakeIo();
    }
  }
  if (job->next < job->statements.size()) {
    std::vector<std::unique_ptr<Job>> again;
    again.push_back(std::move(job));
    requeueFront(std::move(again));
  }
}

bool Pool::alive(std::chrono::milliseconds timeout) {
  const std::uint64_t seen = ioBeat_.count();
  forceWakeIo();
  return ioBeat_.waitPast(seen, timeout);
}

// --- settings and figures ---

void Pool::setMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxOpen_ = n;
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    trimIdleLocked(toClose);
    maybeOpenForWaitersLocked();
  }
  forceWakeIo();
}

void Pool::setMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = (maxOpen_ > 0 && n > maxOpen_) ? maxOpen_ : n;
    trimIdleLocked(toClose);
  }
  forceWakeIo();
}

void Pool::setIdleGrace(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    idleGrace_ = grace;
  }
  forceWakeIo();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(free_.size());
  s.inUse = open_ - s.idle - pendingOpens_;
  s.waiting = static_cast<int>(queue_.size() + orders_.parked());
  s.pipelined = pipelined_;
  s.opening = pendingOpens_;
  s.openedTotal = openedTotal_;
  s.closedTotal = closedTotal_;
  const HoldRule::Figures f = hold_.figures(Clock::now());
  s.reachable = f.reachable;
  s.held = f.held;
  s.outages = f.outages;
  s.outageTime = f.outageTime;
  s.unreachableFor = f.unreachableFor;
  s.holdFor = hold_.holdFor();
  s.waiting += static_cast<int>(resting_.size());
  return s;
}

util::Error Pool::lastConnectError() const {
  std::lock_guard lock(mu_);
  return connectError_;
}

}  // namespace db
