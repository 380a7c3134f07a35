#pragma once
// A pool of PostgreSQL connections. Safe for concurrent use by any number of threads.
//
// Connections are opened on demand (on the calling thread, or on the pool's opener
// thread for statements that wait), at most maxOpen at a time, and the one free
// longest is reused first. Waiting for a connection and for a statement's answer
// has no time limit. Each statement runs alone on its connection, in its own
// implicit transaction. A statement that meets a broken connection is run again
// (two attempts on a free or new connection, then one on a newly opened one).
//
// Free connections: a released connection goes to a waiting statement if there is
// one, else to the free list, whatever its length. The reaper thread closes the
// free connections beyond maxIdle (default 2) once they have been free for the
// idle grace (default 100 ms), so at most maxIdle stay open soon after the work
// drains. Closing a surplus connection at once on release would, at a steady
// moderate rate, close and reopen (with authentication) a connection every few
// statements, since the number in use swings around the idle limit; the grace
// rides out those swings. Pipelining statements on a busy connection would also
// avoid the opens, but it queues them behind one another on one server backend
// (a statement waiting on a lock holds up the rest), and the grace alone removes
// the opens; so a connection serves one statement at a time.
//
// The TLS mode comes from the string's sslmode: "disable"; "require" or empty (TLS,
// certificate not verified); "verify-ca" and "verify-full" (verified against the
// CA file of OpenSSL's default paths, SSL_CERT_FILE honoured). Any other sslmode
// makes every connection attempt fail. Every connection uses client_encoding UTF8.
//
// Destroying the pool joins its threads and closes its free connections; no
// statement may be running then (callers hold the shared_ptr while they execute).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/param.h"
#include "util/error.h"

namespace db {

class Pool {
 public:
  struct Stats {
    int open = 0;       // counted against maxOpen: in use, free, or being opened
    int idle = 0;       // free
    int inUse = 0;      // open - idle
    int waiting = 0;    // statements waiting for a connection
    std::int64_t openedTotal = 0;  // connections successfully opened so far
    std::int64_t closedTotal = 0;  // connections closed so far (surplus or broken)
  };

  // Parses the connection string (the client's own parse error on failure). No
  // connection is made.
  static util::Result<std::shared_ptr<Pool>> create(std::string connString);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a connection (opening one if none is free), runs ";" and returns it free.
  util::Error ping();

  // n <= 0: no limit (the default). Lowers maxIdle to n if needed.
  void setMaxOpen(int n);
  // Default 2; n <= 0 keeps no free connection. Capped by maxOpen. Free
  // connections beyond it are closed at once.
  void setMaxIdle(int n);
  // How long a free connection beyond maxIdle stays open (default 100 ms).
  void setIdleGrace(std::chrono::milliseconds grace);

  // Runs one statement with positional parameters ($1, $2, ...) by the extended
  // protocol (unnamed statement, untyped text parameters) in its own implicit
  // transaction. Returns the affected-row count (0 when the command reports none),
  // or the client's or server's error text.
  util::Result<std::int64_t> execute(std::string_view sql, std::span<const Param> params);
  util::Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }

  Stats stats() const;

  struct Settings;  // resolved connection keywords; defined in pool.cpp

 private:
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  // Use create().
  Pool(PrivateTag, std::unique_ptr<Settings> settings);

 private:
  struct Conn;  // one PGconn
  struct Waiter;
  enum class Strategy { kCachedOrNew, kAlwaysNew };
  struct Attempt;

  util::Result<std::unique_ptr<Conn>> acquire(Strategy strategy);
  void release(std::unique_ptr<Conn> conn);
  void discard(std::unique_ptr<Conn> conn);
  util::Result<std::unique_ptr<Conn>> openConn();
  Attempt runOnce(Strategy strategy, const std::string& sql, const std::vector<const char*>& values);

  // All *Locked functions need mu_ held.
  bool handOverLocked(std::unique_ptr<Conn>& conn, const util::Error* err);
  void maybeOpenForWaitersLocked();
  void trimIdleLocked(std::deque<std::unique_ptr<Conn>>& toClose);
  void openerLoop(std::stop_token stop);
  void reaperLoop(std::stop_token stop);

  const std::unique_ptr<Settings> settings_;

  mutable std::mutex mu_;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::steady_clock::duration idleGrace_ = std::chrono::milliseconds(100);
  int open_ = 0;
  int pendingOpens_ = 0;  // requests queued for or running on the opener
  std::int64_t openedTotal_ = 0;
  std::int64_t closedTotal_ = 0;
  std::deque<std::unique_ptr<Conn>> free_;  // front: free longest
  std::deque<Waiter*> waiters_;             // front: waiting longest
  std::condition_variable_any openerCv_;
  std::condition_variable_any reaperCv_;

  // Last: stopped and joined before the members above go.
  std::jthread opener_;
  std::jthread reaper_;
};

}  // namespace db
