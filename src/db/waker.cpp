#include "db/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace db {

util::Result<std::unique_ptr<Waker>> Waker::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return util::Error(std::string("eventfd: ") + std::strerror(errno));
  return std::make_unique<Waker>(UniqueFd(fd));
}

void Waker::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is about to overflow: then it is set anyway.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::drain() {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace db
