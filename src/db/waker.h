#pragma once
// An eventfd that wakes a thread sleeping in poll(). Internal to src/db. wake() is
// safe for concurrent use; drain() belongs to the sleeping thread.

#include <memory>

#include "util/error.h"

namespace db {

class Waker {
 public:
  // The system's error text when no eventfd can be made.
  static util::Result<std::unique_ptr<Waker>> create();
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  void wake();
  void drain();

 private:
  int fd_;
};

}  // namespace db
