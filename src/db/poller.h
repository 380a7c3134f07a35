#pragma once
// An epoll set over the sockets of the pool's connections, in use or free.
// Internal to src/db. add, modify and remove from any thread (epoll_ctl is
// safe so); wait from one thread at a time.
//
// Register a descriptor of your own (a dup of the socket): libpq closes its
// socket when the connection fails, and the number may then be reused at once
// by anyone, while a dup stays ours until we close it.

#include <sys/epoll.h>

#include <memory>
#include <span>

#include "db/unique_fd.h"
#include "util/error.h"

namespace db {

class Poller {
 public:
  // The system's error text when no epoll set can be made.
  static util::Result<std::unique_ptr<Poller>> create();
  explicit Poller(UniqueFd fd) : fd_(std::move(fd)) {}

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
  UniqueFd fd_;
  epoll_event events_[64];
};

}  // namespace db
