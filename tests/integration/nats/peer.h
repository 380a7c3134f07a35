/*
 * Supplies both ends of a message exchange for the tests. Publisher sends through its own libnats
 * connection, and its flush() waits for the server's answer to show that what was published before
 * has reached it. Inbox stores what the subscription's callback delivers, under a mutex shared by
 * the delivering thread and the test. A test subscribes with callback(), publishes and flushes,
 * then blocks in waitFor() before it reads messages().
 */
#pragma once
// Test helpers: an independent publisher (libnats) and a thread-safe message
// collector for our subscriptions.

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "nats/message.h"

namespace natstest {

// A libnats connection used only to publish.
class Publisher {
 public:
  explicit Publisher(const std::string& url) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetTimeout(opts, 5000);
    // libnats connects with its own copy of the options, so they can be destroyed on success and
    // failure alike, before the status is checked.
    const natsStatus s = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error(std::string("libnats connect: ") + natsStatus_GetText(s));
  }
  ~Publisher() { natsConnection_Destroy(nc_); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void publish(const std::string& subject, const std::string& reply, const std::string& payload) {
    natsMsg* msg = nullptr;
    // An empty reply becomes null, meaning no reply subject. The payload goes by pointer and size,
    // so it may contain zero bytes.
    natsMsg_Create(&msg, subject.c_str(), reply.empty() ? nullptr : reply.c_str(), payload.data(),
                   static_cast<int>(payload.size()));
    natsConnection_PublishMsg(nc_, msg);
    natsMsg_Destroy(msg);
  }
  void publishWithHeader(const std::string& subject, const std::string& payload, const std::string& key,
                         const std::string& value) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    natsMsgHeader_Set(msg, key.c_str(), value.c_str());
    natsConnection_PublishMsg(nc_, msg);
    natsMsg_Destroy(msg);
  }
  bool flush() { return natsConnection_FlushTimeout(nc_, 5000) == NATS_OK; }
  natsConnection* raw() { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
};

class Inbox {
 public:
  void add(nats::Message&& m) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  // The lambda keeps a bare pointer to this Inbox, which must therefore outlive the subscription
  // that calls it.
  auto callback() {
    return [this](nats::Message&& m) { add(std::move(m)); };
  }
  // Messages that came before the call count too, and more than `count` also satisfies it. False
  // means the time ran out.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<nats::Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nats::Message> messages_;
};

}  // namespace natstest
