#pragma once
// One subscription's queue and delivery thread. The reader admits each message
// as it arrives and hands over the admitted ones in batches (one lock and at
// most one wake-up per read, not per message); the delivery thread gives them
// to the callback one at a time, in arrival order. A message counts as pending
// from admit() until its callback returned.
// A subscription may also handle messages at once, on the reader's thread
// (atOnce): while the delivery thread has nothing left to deliver, the
// reader offers it the admitted messages of each read, and what it handles
// spares the hand-over and a wake-up; what it leaves goes to the callback, in
// order. It must handle a message only when that needs no wait at all: the
// reader waits for it, and meanwhile nobody reads the link.
// Threads: admit() and enqueue() from the reader only; close() and waitIdle()
// from anywhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nats/message.h"

namespace nats {

class Subscription {
 public:
  enum class Push { Queued, DroppedFirst, Dropped };
  // Handles what it can of the messages, from the front, and returns how many
  // it handled (moved from, or left as they were when nothing is wanted of them).
  using AtOnce = std::function<std::size_t(std::span<Message>)>;
  // The most messages atOnce is offered in one call: a close() between calls
  // ends the handling.
  static constexpr std::size_t kAtOnceSlice = 64;

  // queue: the queue group it joins; empty: none. atOnce: may be empty.
  Subscription(std::uint64_t sid, std::string subject, std::function<void(Message&&)> callback,
               int pendingMsgsLimit, std::int64_t pendingBytesLimit, std::string queue = {}, AtOnce atOnce = {});
  ~Subscription();  // close() and join; must not run on the delivery thread
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  std::uint64_t sid() const { return sid_; }
  const std::string& subject() const { return subject_; }
  const std::string& queue() const { return group_; }

  // What a pending message costs beyond its bytes: the Message itself (128
  // bytes) in the queue's vectors, which grow by doubling (up to as much again
  // unused), and the heap blocks' headers and rounding (8 to 24 bytes each).
  // Measured with mallinfo2 over 100,000 messages queued as the reader queues
  // them: 193 to 209 bytes beyond subject, reply and payload for the shapes
  // agents send (one or two heap strings), 280 with four 16-byte strings.
  static constexpr std::size_t kMessageOverhead = 256;

  // The bytes a message counts for against the pending bytes limit: all it
  // holds, subject and reply as well as header block and payload, and the
  // overhead. A part left out would let messages heavy in it pile up far
  // beyond the limit (a 4,000-byte subject with an empty payload).
  static std::size_t pendingSize(const Message& m) {
    return m.subject.size() + m.reply.size() + m.headers.size() + m.payload.size() + kMessageOverhead;
  }

  // Counts a message of this size (pendingSize) as pending, or refuses it (the
  // caller drops it) when the pending limits would be passed. DroppedFirst
  // marks the first drop of a run of drops; the run ends with the next
  // message admitted.
  Push admit(std::size_t bytes);
  // Hands over admitted messages, in order (to atOnce first, when it may take
  // them); leaves batch empty.
  void enqueue(std::vector<Message>& batch);

  // Ends delivery: queued messages are discarded; a running callback finishes.
  void close();

  // Waits until no message is pending (every admitted one has been handed to
  // the callback and the callback returned). False when the deadline passes
  // first, or when close() discarded messages.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

  std::int64_t pendingMessages() const { return pendingMsgs_.load(); }
  std::int64_t pendingBytes() const { return pendingBytes_.load(); }

 private:
  void run();
  // atOnce's share of the batch: how many from its front it handled.
  std::size_t deliverAtOnce(std::vector<Message>& batch);
  // The last pending messages went: tells waitIdle().
  void tellIdle();

  const std::uint64_t sid_;
  const std::string subject_;
  const std::string group_;
  const std::function<void(Message&&)> callback_;
  const AtOnce atOnce_;
  std::vector<std::size_t> atOnceSizes_;  // reader only
  const std::int64_t msgsLimit_;
  const std::int64_t bytesLimit_;

  std::atomic<std::int64_t> pendingMsgs_{0};
  std::atomic<std::int64_t> pendingBytes_{0};
  bool dropping_ = false;  // reader only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> queue_;  // vectors, swapped whole: no allocation per message
  bool closed_ = false;
  std::atomic<bool> stopped_{false};  // closed_, readable without the mutex
  bool waiting_ = false;
  // waitIdle(): the delivery thread takes the mutex only when somebody waits.
  std::atomic<int> idleWaiters_{0};
  std::condition_variable idleCv_;
  std::jthread thread_;
};

}  // namespace nats
