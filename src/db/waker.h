#pragma once
// An eventfd that wakes a thread sleeping in poll(). Internal to src/db. wake() is
// safe for concurrent use; drain() belongs to the sleeping thread.

#include <memory>

#include "db/unique_fd.h"
#include "util/error.h"

namespace db {

class Waker {
 public:
  // The system's error text when no eventfd can be made.
  static util::Result<std::unique_ptr<Waker>> create();
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  void wake();
  void drain();

 private:
  UniqueFd fd_;
};

}  // namespace db
