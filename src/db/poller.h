#pragma once
// An epoll set over the sockets of the connections that have statements in
// flight. Internal to src/db. One thread at a time.

#include <sys/epoll.h>

#include <memory>
#include <span>

#include "util/error.h"

namespace db {

class Poller {
 public:
  // The system's error text when no epoll set can be made.
  static util::Result<std::unique_ptr<Poller>> create();
  explicit Poller(int fd) : fd_(fd) {}
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches fd for reading, and for writing too when asked; `tag` comes back
  // with its events. Failures are ignored: a socket that closed under us is gone
  // from the set already.
  void add(int fd, void* tag, bool writing);
  void modify(int fd, void* tag, bool writing);
  void remove(int fd);

  // Waits up to timeoutMs (-1: no limit) and returns the events, which stay valid
  // until the next call.
  std::span<const epoll_event> wait(int timeoutMs);

 private:
  int fd_;
  epoll_event events_[64];
};

}  // namespace db
