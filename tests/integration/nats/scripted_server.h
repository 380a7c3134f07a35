#pragma once
// A NATS server that misbehaves on purpose: a loopback TCP listener that sends
// a fixed greeting, records what the client sends up to its first PING, and
// then answers with a fixed reply (or nothing), and may then drop the link.
// Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace natstest {

class ScriptedServer {
 public:
  // greeting and reply are sent with "\r\n" appended; empty: nothing is sent.
  // With closeAfterReply each connection is closed right after the reply.
  ScriptedServer(std::string greeting, std::string reply, bool closeAfterReply = false)
      : greeting_(std::move(greeting)), reply_(std::move(reply)), closeAfterReply_(closeAfterReply) {
    listener_ = testsupport::listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Bytes received from clients so far.
  long bytesReceived() const { return bytesReceived_.load(); }

  // What the first connection sent up to and including its first "PING\r\n".
  std::string received() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
    return received_;
  }

 private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void run() {
    std::vector<int> clients;
    while (waitReadable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      clients.push_back(fd);
      if (!greeting_.empty()) send(fd, greeting_ + "\r\n");
      std::string got;
      char buf[4096];
      while (got.find("PING\r\n") == std::string::npos && waitReadable(fd)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytesReceived_ += n;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (!reply_.empty()) send(fd, reply_ + "\r\n");
      if (closeAfterReply_) {
        ::close(fd);
        clients.pop_back();
      }
      std::lock_guard lock(mutex_);
      if (!done_) {
        received_ = got;
        done_ = true;
        cv_.notify_all();
      }
    }
    for (int fd : clients) ::close(fd);
  }

  static void send(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  const std::string greeting_;
  const std::string reply_;
  const bool closeAfterReply_;
  std::atomic<int> connections_{0};
  std::atomic<long> bytesReceived_{0};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace natstest
