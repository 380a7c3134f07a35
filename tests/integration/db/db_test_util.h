#pragma once
// Helpers shared by the pool's integration tests: pools on a test server, a lock
// holder that parks statements deterministically, bursts of concurrent statements,
// a server that never answers, and a storm of ended sessions and restarts.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/conn_string.h"
#include "db/pool.h"
#include "support/net.h"
#include "support/pg_server.h"

namespace dbtest {

using namespace std::chrono_literals;

inline db::ConnSettings settingsFor(const testsupport::PgServer& pg, const std::string& sslmode,
                                    const std::string& host = "") {
  return db::ConnSettings{host.empty() ? pg.host() : host, pg.port(), pg.user(), pg.password(), pg.database(),
                          sslmode};
}

inline std::shared_ptr<db::Pool> makePool(const std::string& conninfo, int maxOpen = 20) {
  auto pool = db::Pool::create(conninfo);
  if (!pool) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  (*pool)->setMaxOpen(maxOpen);
  return *pool;
}

inline std::shared_ptr<db::Pool> makePool(const testsupport::PgServer& pg, const std::string& sslmode = "disable",
                                          int maxOpen = 20) {
  return makePool(db::buildConnString(settingsFor(pg, sslmode)), maxOpen);
}

// A superuser session over the socket that holds advisory locks between calls (one
// connection, kept free in its own pool), so statements of the pool under test can
// be parked on a lock and let go one by one.
class LockHolder {
 public:
  explicit LockHolder(const testsupport::PgServer& pg)
      : pool_(makePool("host=" + pg.socketDir() + " port=" + std::to_string(pg.port()) +
                           " user=postgres dbname=" + pg.database() + " sslmode=disable",
                       1)) {}
  void lock(int first, int last) {
    auto r = pool_->execute("SELECT pg_advisory_lock(k) FROM generate_series($1::int, $2::int) k",
                            {std::int64_t{first}, std::int64_t{last}});
    ASSERT_TRUE(r) << r.error().message();
  }
  void unlock(int key) {
    auto r = pool_->execute("SELECT pg_advisory_unlock($1::int)", {std::int64_t{key}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // A statement on the holder's own session (a setting, say).
  void run(const std::string& sql) {
    auto r = pool_->execute(sql, {});
    ASSERT_TRUE(r) << r.error().message();
  }

 private:
  std::shared_ptr<db::Pool> pool_;
};

// Backends of the test role that wait on a lock.
inline int lockWaiters(const testsupport::PgServer& pg) {
  return std::stoi(pg.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + pg.user() +
                          "' AND wait_event_type = 'Lock'"));
}

// A TCP port that completes the handshake (the kernel's) and never says a word.
class SilentServer {
 public:
  SilentServer() : fd_(testsupport::listenOnLoopback(port_)) {}
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u password=p dbname=d sslmode=disable";
  }
  // A client has connected and waits for the server to speak.
  bool waitForClient() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }

 private:
  int port_ = 0;
  int fd_;
};

// Statements run on their own threads; results kept by index.
class Burst {
 public:
  using Fn = std::function<util::Result<std::int64_t>(int)>;

  void start(int count, const Fn& fn) {
    for (int i = 0; i < count; ++i) {
      std::size_t slot;
      {
        std::lock_guard lock(mu_);
        slot = results_.size();
        results_.emplace_back();
      }
      threads_.emplace_back([this, fn, i, slot] {
        auto r = fn(i);
        std::lock_guard lock(mu_);
        results_[slot] = std::move(r);
        ++done_;
      });
    }
  }

  int done() const { return done_; }
  bool waitDone(int count, std::chrono::milliseconds timeout = 20s) const {
    return testsupport::waitUntil([&] { return done_ >= count; }, timeout);
  }
  std::optional<util::Result<std::int64_t>> result(std::size_t slot) const {
    std::lock_guard lock(mu_);
    return results_[slot];
  }
  std::vector<util::Result<std::int64_t>> finished() const {
    std::lock_guard lock(mu_);
    std::vector<util::Result<std::int64_t>> out;
    for (const auto& r : results_) {
      if (r) out.push_back(*r);
    }
    return out;
  }

  ~Burst() {
    if (!waitDone(static_cast<int>(threads_.size()), 30s)) {
      ADD_FAILURE() << "statements never finished";
      std::abort();  // their threads cannot be joined
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<util::Result<std::int64_t>>> results_;
  std::atomic<int> done_{0};
  std::vector<std::jthread> threads_;
};

// Outcomes in the order the pool reported them.
class Outcomes {
 public:
  db::Pool::Completion callback() {
    return [this](const db::Pool::Outcome& outcome) {
      std::lock_guard lock(mu_);
      all_.push_back(outcome);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  std::vector<db::Pool::Outcome> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // The first failure's text, or "" when every outcome so far succeeded.
  std::string firstFailure() const {
    std::lock_guard lock(mu_);
    for (const auto& outcome : all_) {
      if (!outcome) return outcome.error().message().empty() ? "a failure without text" : outcome.error().message();
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<db::Pool::Outcome> all_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Trouble for a pool under load, on a thread of its own: at random moments
// every session of the pool's user is ended, and every fortieth time (from
// `firstRestart` on) the server is restarted instead. Goes on while goOn()
// says so; destroying it ends it at once.
class SessionStorm {
 public:
  struct Pace {
    std::chrono::milliseconds least;   // between two blows
    std::chrono::milliseconds spread;  // and up to this much more
    int firstRestart;
    unsigned seed;
  };
  SessionStorm(testsupport::PgServer& pg, Pace pace, std::function<bool()> goOn)
      : thread_([this, &pg, pace, goOn = std::move(goOn)] { run(pg, pace, goOn); }) {}
  ~SessionStorm() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Waits until goOn() has said no.
  void join() { thread_.join(); }
  int restarts() const { return restarts_; }
  int terminations() const { return terminations_; }

 private:
  void run(testsupport::PgServer& pg, Pace pace, const std::function<bool()>& goOn) {
    std::mt19937 rng(pace.seed);
    for (int blow = 0;; ++blow) {
      {
        // Pacing, not synchronisation: statements run between two blows.
        std::unique_lock lock(mu_);
        const auto extra = std::chrono::milliseconds(rng() % (pace.spread.count() + 1));
        if (cv_.wait_for(lock, pace.least + extra, [&] { return stopped_; })) return;
      }
      if (!goOn()) return;
      if (blow % 40 == pace.firstRestart) {
        pg.restart();
        ++restarts_;
      } else {
        pg.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'natsapi'");
        ++terminations_;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<int> restarts_{0};
  std::atomic<int> terminations_{0};
  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace dbtest
