#pragma once
// A connection wired to the scripted fake servers, with the helpers the link
// and delivery tests share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"
#include "nats/connection.h"

namespace natsfake {

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A MSG line for subject "s" and subscription `sid`, as the server sends it.
inline std::string msg(const std::string& payload, int sid = 1) {
  return "MSG s " + std::to_string(sid) + " " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
}

// Waits until the client has processed everything the server sent before:
// the reader handles lines in order, so the PONG to this PING comes after.
inline bool sync(Pipe& pipe) {
  const std::size_t before = occurrences(pipe.written(), "PONG\r\n");
  pipe.send("PING\r\n");
  return pipe.waitForWritten("PONG\r\n", before + 1);
}

class NatsLinkTest : public testing::Test {
 protected:
  NatsLinkTest() {
    options_ = {nats::withName("unit"), nats::withReconnectWait(std::chrono::milliseconds(1)),
                nats::withMaxReconnects(-1), nats::withRetryOnFailedConnect(true),
                nats::withClosedHandler([this] { ++closedCalls_; })};
  }
  ~NatsLinkTest() override { conn_.reset(); }

  void connect(const std::string& servers = "nats://a:1") {
    std::vector<nats::Option> all = options_;
    all.push_back(nats::withHooks(dialer_.hooks()));
    auto conn = nats::Connection::connect(servers, all);
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
  }
  bool waitForStatus(nats::Connection::Status status, std::chrono::milliseconds timeout = 5s) {
    return eventually([&] { return conn_->status() == status; }, timeout);
  }

  Dialer dialer_;
  std::vector<nats::Option> options_;
  std::atomic<int> closedCalls_{0};
  std::shared_ptr<nats::Connection> conn_;
};

}  // namespace natsfake
