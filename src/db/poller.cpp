/*
 * Keeps one epoll set: callers register descriptors with a tag, and wait() returns the ready ones
 * as a view into the object's own array.
 */
#include "db/poller.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace db {

namespace {

epoll_event eventFor(void* tag, bool writing) {
  epoll_event ev{};
  // Without EPOLLET this is level-triggered: input left unread is reported again by the next
  // wait().
  ev.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
  ev.data.ptr = tag;
  return ev;
}

}  // namespace

util::Result<std::unique_ptr<Poller>> Poller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return util::Error(std::string("epoll_create1: ") + std::strerror(errno));
  return std::make_unique<Poller>(UniqueFd(fd));
}

void Poller::add(int fd, void* tag, bool writing) {
  epoll_event ev = eventFor(tag, writing);
  (void)::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Poller::modify(int fd, void* tag, bool writing) {
  // MOD replaces mask and tag together, so the tag must be passed again even when only `writing`
  // changes.
  epoll_event ev = eventFor(tag, writing);
  (void)::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Poller::remove(int fd) { (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::span<const epoll_event> Poller::wait(int timeoutMs) {
  // Takes at most 64 events; with 70 descriptors ready, the other 6 are left for later calls.
  const int n = ::epoll_wait(fd_.get(), events_, static_cast<int>(std::size(events_)), timeoutMs);
  if (n <= 0) return {};  // time-out or EINTR
  return {events_, static_cast<std::size_t>(n)};
}

}  // namespace db
