/*
 * Closes every enrolled stream on cancel; one mutex orders cancelling, enrolling and withdrawing,
 * so no stream is missed or touched after it withdrew.
 */
#include "nats/transport/cancel.h"


namespace nats::transport {

void Canceller::cancel() {
  std::lock_guard lock(mutex_);
  waker_.wake();
  for (Stream* s : enrolled_) s->close();
}

void Canceller::enrol(Stream& stream) {
  std::lock_guard lock(mutex_);
  if (waker_.woken()) {
    stream.close();
    return;
  }
  enrolled_.push_back(&stream);
}

void Canceller::withdraw(Stream& stream) {
  std::lock_guard lock(mutex_);
  std::erase(enrolled_, &stream);
}

}  // namespace nats::transport
