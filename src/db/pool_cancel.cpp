// A stop that cannot wait: nothing more is sent, and what was sent is cancelled
// at the server, so that the caller knows which statements may still be
// committed after it has gone.

#include <algorithm>
#include <system_error>
#include <thread>

#include "db/pool.h"
#include "db/pool_parts.h"
#include "util/thread_name.h"

namespace db {

namespace {

// The submissions a job on a connection stands for: a shared statement's
// members each count. `sentOnly`: only those that may have reached the server
// (assigned again after an attempt).
template <class Job>
int submissionsIn(const Job& job, bool sentOnly) {
  if (job.members.empty()) return !sentOnly || job.attempts > 0 ? 1 : 0;
  int n = 0;
  for (const auto& member : job.members) n += submissionsIn(*member, sentOnly);
  return n;
}

}  // namespace

std::size_t Pool::cancelSent(std::chrono::milliseconds patience) {
  const auto deadline = pool_detail::Clock::now() + patience;
  {
    std::lock_guard lock(mu_);
    if (!holding_.exchange(true)) unanswered_ = -1;
  }
  forceWakeIo();
  std::unique_lock lock(mu_);
  answeredCv_.wait_until(lock, deadline, [&] { return unanswered_ == 0 || closed_; });
  if (closed_) return 0;
  std::size_t unknown = 0;
  if (unanswered_ >= 0) {
    unknown = static_cast<std::size_t>(unanswered_);
  } else {
    // The I/O thread has not come round (a completion that does not return):
    // any statement on a connection may have been sent.
    const int inUse = open_ - static_cast<int>(free_.size()) - pendingOpens_;
    unknown = std::min(pendingStatements_, static_cast<std::size_t>(std::max(inUse, 0)) * kPipelineDepth);
  }
  // Queued again after an attempt, which may have reached the server.
  for (const auto& job : queue_) {
    if (job->attempts > 0) ++unknown;
  }
  return unknown;
}

void Pool::cancelFronts(const std::vector<std::unique_ptr<Conn>>& running) {
  int unanswered = 0;
  for (const auto& conn : running) {
    const std::size_t sent = conn->jobs.size() - conn->unsent;
    for (std::size_t i = 0; i < conn->jobs.size(); ++i) unanswered += submissionsIn(*conn->jobs[i], i >= sent);
    // The server runs a connection's statements one after another: a cancel
    // reaches the one running, and the next is cancelled once it has begun.
    if (sent == 0 || sent == conn->cancelledAt || conn->pg->broken()) continue;
    conn->cancelledAt = sent;
    auto canceller = conn->pg->canceller();
    if (!canceller) continue;
    try {
      // It connects to the server and waits for it: never on this thread.
      std::thread([c = std::move(*canceller)] {
        util::nameThisThread("pg-cancel");
        (void)c.cancel();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: that statement's outcome is waited for uncancelled.
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!adopted_.empty()) {
      // A batch sent on a connection after this round took the adopted ones:
      // not counted above, so no count yet. The next round takes it up.
      ioRerun_ = true;
      return;
    }
    unanswered_ = unanswered;
  }
  answeredCv_.notify_all();
}

}  // namespace db
