// The pool's order keys and shared statements: a job of a busy key waits behind
// it, and jobs waiting together may run as one statement.

#include <algorithm>

#include "db/pool.h"
#include "db/pool_parts.h"

namespace db {

namespace {

using pool_detail::Clock;

// Many waiting together are shared among the connections, so that every backend
// takes part; fewer than this many stay whole, one statement being cheaper than two.
constexpr std::size_t kShareFrom = 64;

constexpr const char* kDeadlockDetected = "40P01";

}  // namespace

bool Pool::enterOrderLocked(std::unique_ptr<Job>& job) {
  if (job->orderKey.empty()) return true;
  return orders_.enter(job->orderKey, job);
}

bool Pool::leaveOrderLocked(const Job& job, std::vector<std::unique_ptr<Job>>& toFail) {
  if (job.orderKey.empty()) return false;
  auto next = orders_.leave(job.orderKey);
  if (!next) return false;
  if (closed_) {
    toFail.push_back(std::move(*next));
    return false;
  }
  (*next)->queuedAt = Clock::now();
  holdIfUnreachableLocked(**next, (*next)->queuedAt);
  queue_.push_back(std::move(*next));
  return true;
}

bool Pool::groupable(const Job& job) {
  // On its last attempt a statement wants a connection of its own.
  return job.builder != nullptr && !job.alone && !job.onLastAttempt() && job.next == 0 &&
         !job.statements[0].invalid;
}

std::unique_ptr<Pool::Job> Pool::takeForSendLocked(std::deque<std::unique_ptr<Job>>::iterator& it) {
  std::unique_ptr<Job> first = std::move(*it);
  std::size_t wanted = 0;
  if (groupable(*first)) {
    std::size_t ready = 0;
    for (auto j = std::next(it); j != queue_.end(); ++j) {
      if ((*j)->builder == first->builder && groupable(**j)) ++ready;
    }
    // Shared with every connection, also those still busy: one that takes all
    // that waits ties up its agents (their next reports wait for it) while the
    // other backends run short of work.
    const std::size_t shares = std::max<std::size_t>(free_.size() + 1, maxOpen_ > 0 ? maxOpen_ : 1);
    const std::size_t each = std::max(kShareFrom, (ready + 1 + shares - 1) / shares);
    wanted = std::min({ready, each - 1, std::max<std::size_t>(first->builder->maxMembers(), 1) - 1});
  }
  if (wanted == 0) {
    it = queue_.erase(it);
    return first;
  }
  // The order keys see to it that no two of these share a key: one of a key
  // waits at a time.
  auto group = std::make_unique<Job>();
  group->members.reserve(wanted + 1);
  group->members.push_back(std::move(first));
  for (auto j = std::next(it); j != queue_.end() && group->members.size() <= wanted; ++j) {
    if ((*j)->builder == group->members.front()->builder && groupable(**j)) group->members.push_back(std::move(*j));
  }
  const auto at = it - queue_.begin();
  queue_.erase(std::remove(it, queue_.end(), nullptr), queue_.end());
  it = queue_.begin() + at;
  return group;
}

void Pool::buildGroup(Job& group) {
  std::vector<GroupBuilder::Member> members;
  members.reserve(group.members.size());
  for (const auto& m : group.members) {
    const Job::Prepared& p = m->statements[m->next];
    members.push_back({p.sql, p.params});
  }
  GroupBuilder::Built built = group.members.front()->builder->build(members);
  Job::Prepared p;
  p.sql = std::move(built.sql);
  p.params = std::move(built.params);
  group.statements.push_back(std::move(p));
}

void Pool::rerunRefused(Job& group, const std::string& sqlState, std::vector<std::unique_ptr<Job>>& again) {
  // Refused, so not committed: no member has run. The refusal is no attempt at
  // a connection. A deadlock is the moment's; any other refusal may be one
  // member's value, and alone each hears its own outcome.
  const bool deadlock = sqlState == kDeadlockDetected;
  for (auto& member : group.members) {
    --member->attempts;
    if (!deadlock || ++member->deadlocks > kMaxDeadlockReruns) member->alone = true;
    again.push_back(std::move(member));
  }
  group.members.clear();
}

std::vector<std::unique_ptr<Pool::Job>> Pool::membersOf(std::vector<std::unique_ptr<Job>> jobs) {
  if (std::none_of(jobs.begin(), jobs.end(), [](const auto& j) { return j->isGroup(); })) return jobs;
  // A group goes back as its members: each waits, and may group again, on its own.
  std::vector<std::unique_ptr<Job>> out;
  for (auto& job : jobs) {
    if (!job->isGroup()) {
      out.push_back(std::move(job));
      continue;
    }
    for (auto& member : job->members) out.push_back(std::move(member));
  }
  return out;
}

}  // namespace db
