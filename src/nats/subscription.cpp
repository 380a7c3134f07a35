#include "nats/subscription.h"

#include <algorithm>

#include "util/thread_name.h"

namespace nats {

Subscription::Subscription(std::uint64_t sid, std::string subject, std::function<void(Message&&)> callback,
                           int pendingMsgsLimit, std::int64_t pendingBytesLimit, std::string queue,
                           AtOnce atOnce)
    : sid_(sid),
      subject_(std::move(subject)),
      group_(std::move(queue)),
      callback_(std::move(callback)),
      atOnce_(std::move(atOnce)),
      msgsLimit_(pendingMsgsLimit),
      bytesLimit_(pendingBytesLimit),
      thread_([this] { run(); }) {}

Subscription::~Subscription() {
  close();
  thread_.join();
}

Subscription::Push Subscription::admit(std::size_t messageBytes) {
  const auto bytes = static_cast<std::int64_t>(messageBytes);
  if ((msgsLimit_ > 0 && pendingMsgs_.load() + 1 > msgsLimit_) ||
      (bytesLimit_ > 0 && pendingBytes_.load() + bytes > bytesLimit_)) {
    const bool first = !dropping_;
    dropping_ = true;
    return first ? Push::DroppedFirst : Push::Dropped;
  }
  dropping_ = false;
  pendingMsgs_.fetch_add(1);
  pendingBytes_.fetch_add(bytes);
  return Push::Queued;
}

namespace {

// Batches are swapped whole, so their storage moves between the reader, the
// queue and the delivery thread. Storage grown by a burst is let go once
// empty instead of staying with the process for good.
constexpr std::size_t kKeptCapacity = 4096;

void releaseIfLarge(std::vector<Message>& v) {
  if (v.capacity() > kKeptCapacity) std::vector<Message>().swap(v);
}

}  // namespace

void Subscription::enqueue(std::vector<Message>& batch) {
  const std::size_t handled = atOnce_ ? deliverAtOnce(batch) : 0;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && handled < batch.size()) {
      if (queue_.empty() && handled == 0) {
        queue_.swap(batch);
      } else {
        for (std::size_t i = handled; i < batch.size(); ++i) queue_.push_back(std::move(batch[i]));
      }
      wake = waiting_;
    }
  }
  batch.clear();
  releaseIfLarge(batch);
  if (wake) cv_.notify_one();
}

std::size_t Subscription::deliverAtOnce(std::vector<Message>& batch) {
  {
    // Only with nothing before them left to deliver: the delivery thread waits,
    // and only this thread gives it more.
    std::lock_guard lock(mutex_);
    if (closed_ || !waiting_ || !queue_.empty()) return 0;
  }
  atOnceSizes_.clear();
  for (const Message& m : batch) atOnceSizes_.push_back(pendingSize(m));
  // Offered a slice at a time, so that a close() ends the handling soon (a read
  // can hold thousands of messages), as it ends delivery between messages.
  std::size_t handled = 0;
  while (handled < batch.size() && !stopped_.load(std::memory_order_relaxed)) {
    const std::size_t offered = std::min(kAtOnceSlice, batch.size() - handled);
    const std::size_t took = std::min(atOnce_(std::span<Message>(batch).subspan(handled, offered)), offered);
    handled += took;
    if (took < offered) break;
  }
  if (handled == 0) return 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < handled; ++i) bytes += static_cast<std::int64_t>(atOnceSizes_[i]);
  pendingBytes_.fetch_sub(bytes);
  const auto count = static_cast<std::int64_t>(handled);
  if (pendingMsgs_.fetch_sub(count) == count && idleWaiters_.load() > 0) tellIdle();
  return handled;
}

void Subscription::tellIdle() {
  { std::lock_guard wake(mutex_); }
  idleCv_.notify_all();
}

void Subscription::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    stopped_ = true;
  }
  cv_.notify_one();
  idleCv_.notify_all();
}

bool Subscription::waitIdle(std::chrono::steady_clock::time_point deadline) {
  idleWaiters_.fetch_add(1);
  bool idle;
  {
    std::unique_lock lock(mutex_);
    idleCv_.wait_until(lock, deadline, [&] { return pendingMsgs_.load() == 0 || closed_; });
    idle = pendingMsgs_.load() == 0;
  }
  idleWaiters_.fetch_sub(1);
  return idle;
}

void Subscription::run() {
  util::nameThisThread("nats-deliver");
  std::vector<Message> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    waiting_ = true;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    waiting_ = false;
    if (closed_) {
      queue_.clear();
      return;
    }
    batch.swap(queue_);
    lock.unlock();
    for (Message& m : batch) {
      // Stop between messages once closed: undelivered ones are discarded.
      if (stopped_.load(std::memory_order_relaxed)) break;
      const auto bytes = static_cast<std::int64_t>(pendingSize(m));
      {
        // What the callback leaves of the message (its subject, at least) goes
        // now: the batch can hold a whole backlog, which is no longer pending.
        Message delivered = std::move(m);
        callback_(std::move(delivered));
      }
      pendingBytes_.fetch_sub(bytes);
      // Sequentially consistent with the waiter's increment: either it sees
      // zero, or this sees it waiting and wakes it under the mutex.
      if (pendingMsgs_.fetch_sub(1) == 1 && idleWaiters_.load() > 0) tellIdle();
    }
    batch.clear();
    releaseIfLarge(batch);
    lock.lock();
  }
}

}  // namespace nats
