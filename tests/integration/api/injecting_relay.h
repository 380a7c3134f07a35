#pragma once
// A TCP relay on loopback in front of a real server, standing for an attacker
// on the path: it forwards both ways, byte for byte, and on the connections it
// is told to, puts bytes of its own right after the server's first line (its
// greeting), in the same write. It can also cut every connection it relays.
// Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace e2e {

class InjectingRelay {
 public:
  // inject(n): the bytes to put after the greeting of the n-th connection
  // (1-based); empty: none.
  InjectingRelay(int targetPort, std::function<std::string(int)> inject)
      : targetPort_(targetPort), inject_(std::move(inject)) {
    listener_ = testsupport::listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~InjectingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  InjectingRelay(const InjectingRelay&) = delete;
  InjectingRelay& operator=(const InjectingRelay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections whose greeting was followed by injected bytes.
  int injected() const { return injected_.load(); }
  // Closes both ends of every connection relayed so far.
  void cutAll() { cut_ = true; }

 private:
  struct Pair {
    int client;
    int server;
    int number;
    bool greeted = false;  // the server's first line has gone through
    std::string head;      // the server's bytes up to the end of that line
  };

  static int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  static void closePair(Pair& p) {
    ::close(p.client);
    ::close(p.server);
  }

  // False when the pair has ended.
  bool forward(Pair& p, int from) {
    char buf[16384];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::string bytes(buf, static_cast<std::size_t>(n));
    if (from == p.client) return sendAll(p.server, bytes);
    if (p.greeted) return sendAll(p.client, bytes);
    p.head += bytes;
    const auto nl = p.head.find('\n');
    if (nl == std::string::npos) return true;
    p.greeted = true;
    const std::string extra = inject_(p.number);
    if (!extra.empty()) ++injected_;
    // One write: the greeting, what the relay adds, then whatever followed.
    return sendAll(p.client, p.head.substr(0, nl + 1) + extra + p.head.substr(nl + 1));
  }

  void run() {
    std::vector<Pair> pairs;
    while (!stop_) {
      if (cut_.exchange(false)) {
        for (Pair& p : pairs) closePair(p);
        pairs.clear();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        bool alive = true;
        if (fds[2 * i + 1].revents != 0) alive = forward(p, p.client);
        if (alive && fds[2 * i + 2].revents != 0) alive = forward(p, p.server);
        if (alive) {
          kept.push_back(p);
        } else {
          closePair(p);
        }
      }
      pairs.swap(kept);
      if (fds[0].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int server = connectTo(targetPort_);
          if (server < 0) {
            ::close(client);
          } else {
            pairs.push_back(Pair{client, server, ++connections_, false, std::string()});
          }
        }
      }
    }
    for (Pair& p : pairs) closePair(p);
  }

  const int targetPort_;
  const std::function<std::string(int)> inject_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> injected_{0};
  std::thread thread_;
};

}  // namespace e2e
