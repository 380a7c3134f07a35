#pragma once
// A pool of PostgreSQL connections. Safe for concurrent use by any number of threads.
//
// Statements are submitted and run on the pool's own I/O thread, which drives every
// connection in non-blocking mode: no caller waits for an answer unless it asks to
// (execute), and no thread sleeps per statement. Each statement is its own implicit
// transaction with its own outcome; statements of different submissions run in
// parallel on different connections, in no fixed order between them. A connection
// runs one statement at a time; only when all maxOpen connections are busy are a
// few more queued behind it (kPipelineDepth in all), so that its server backend
// goes from one to the next without waiting for a round trip. With a backlog
// beyond that, the I/O thread lets answers gather for a moment before it handles
// them (see kMaxGather): one wake-up, read and write per connection then serve
// several statements. The one exception to the I/O thread's sending: a Batch
// that closes while the I/O thread sleeps and a connection is free sends its
// statement itself (see Batch), and the answer wakes the I/O thread as usual.
//
// Connections are opened on demand by the pool's opener threads, at most maxOpen at
// a time, and the one free longest is reused first. Waiting statements share the
// connections being opened, one for every eight of them (each on its last attempt
// gets its own), and one behind a statement that began less than kPipelineWindow
// ago waits for that connection instead: an attempt, with authentication, takes
// longer than several statements run; once a statement has waited kPipelineWindow,
// it gets its opening. While connection attempts fail, each waiting statement has
// one of its own. A free connection that the server ends is closed at once. A connection attempt takes at
// most connect_timeout (10 s unless the string gives one); waiting for a
// connection and for a statement's answer has no time limit. A statement that
// meets a broken connection before its answer arrived is run again: two attempts
// on a free or new connection, then one on a newly opened one. An answer that
// arrived before the connection broke is the statement's outcome. A statement
// waiting for a connection fails with the error of a connection attempt made for
// it.
//
// Free connections: a finished statement's connection goes to the next waiting
// statement if there is one, else to the free list, whatever its length. Free
// connections beyond maxIdle (default 2) are closed once they have been free for the
// idle grace (default 100 ms), so at most maxIdle stay open soon after the work
// drains. Closing a surplus connection at once would, at a steady moderate rate,
// close and reopen (with authentication) a connection every few statements, since
// the number in use swings around the idle limit; the grace rides out those swings.
//
// The TLS mode comes from the string's sslmode: "disable"; "require" or empty (TLS,
// certificate not verified); "verify-ca" and "verify-full" (verified against the
// CA file of OpenSSL's default paths, SSL_CERT_FILE honoured). Any other sslmode
// makes every connection attempt fail. Every connection uses client_encoding UTF8.
//
// A host list (host=db1,db2, each with the same port) connects with
// target_session_attrs=read-write unless the string sets it: the client tries the
// hosts in order and keeps only a server that takes writes, so after a failover new
// connections find the new primary. A statement refused because its server is
// read-only or going away (SQLSTATE 25006, 57P01, 57P02, 57P03) has met a broken
// connection: the connection is closed and the statement run again as above.
//
// Holding (setHoldFor, off unless set): a statement that cannot run because the
// database cannot be reached is held instead of failed: its connection broke
// before its answer came (whatever the retry rule above says), it was refused as
// above, or it waits for a connection while the database is unreachable (see
// hold_rule.h). It runs again as soon as a connection opens, until it has been
// held for the set time; then it fails with the latest error that kept it from
// running. A statement may thus run twice when its answer was lost with its
// connection. One that meets a broken or refusing connection again while held
// rests before it runs again (see hold_rule.h). Any other error fails it at
// once, as without holding. While unreachable, connection attempts are paced,
// one at a time, in place of one per waiting statement; the first that
// succeeds opens what the waiting statements need.
//
// Whether holding or not, a failed connection attempt fails no statement while
// other connections are open: the waiting statements wait for those (only one
// on its last attempt, which needs a new connection, fails with the error, or
// is held). Attempts are then paced as above.
//
// Each notice the server sends on a connection goes to the pool's notice sink
// (see NoticeSink), never to standard error (once the connection is made).
//
// Order and shared statements (submit with Keys): submissions with the same order
// key never run at once, and run in submission order, each once the one before it
// has its last outcome (parked meanwhile, counted among the waiting). A submission
// of one statement with an order key and a GroupBuilder may share one statement
// with others of the same builder that wait for a connection at the same moment:
// those waiting when a connection, or a place behind one, is free. Nothing is held
// back to form a group, and a submission on its last attempt runs alone. The
// builder makes the one statement (at most its maxMembers() of them, never two of
// one order key: the keys see to that); it runs in one implicit transaction, and
// each member hears its outcome (the row count is the whole statement's). A group
// statement the server refuses (an error with a SQLSTATE, the connection still
// usable) runs each member again alone, with its own statement, so that each hears
// its own outcome; one that met a deadlock (40P01) runs again as a group, up to
// kMaxDeadlockReruns times. A broken connection follows the rule above member by
// member: the members wait again, and may group again.
//
// Destroying the pool fails the statements still queued or running with "database
// pool closed", as it does those submitted meanwhile (by a completion, or by a
// submitter that was waiting for room; their completion then runs at once, on the
// submitting thread). It then joins its threads, waiting for a connection attempt
// in progress, and closes its connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/hold_rule.h"
#include "db/notice_sink.h"
#include "db/param.h"
#include "db/pool_order.h"
#include "util/error.h"
#include "util/heartbeat.h"
#include "util/histogram.h"

namespace db {

class PgConnection;
struct StatementOutcome;
class Waker;
class Poller;

class Pool {
 public:
  struct Stats {
    int open = 0;       // counted against maxOpen: in use, free, or being opened
    int idle = 0;       // free
    int inUse = 0;      // made and not free: open - idle - opening
    int waiting = 0;    // statements waiting for a connection
    int pipelined = 0;  // statements sent behind another one still running
    int opening = 0;    // connection attempts not yet ended (counted in open)
    std::int64_t openedTotal = 0;  // connections successfully opened so far
    std::int64_t closedTotal = 0;  // connections closed so far (surplus or broken)
    // The database's reachability, as the pool's connection attempts see it.
    bool reachable = true;    // false from a failed attempt with no connection open until one succeeds
    int held = 0;             // statements held for the database (queued ones are also waiting)
    std::int64_t outages = 0;  // times it became unreachable
    std::chrono::steady_clock::duration outageTime{};      // unreachable in all, the current outage included
    std::chrono::steady_clock::duration unreachableFor{};  // the current outage; zero while reachable
    std::chrono::steady_clock::duration holdFor{};         // setHoldFor's
  };

  // The affected-row count (0 when the command reports none), or the client's or
  // server's error text.
  using Outcome = util::Result<std::int64_t>;
  // Called once per statement of a submission, in their order, on one of the
  // pool's threads. It must not wait for the pool (execute, or a submit that
  // finds the queue full); keep it short, other statements' answers wait for it.
  // It must not own the pool either: should it hold the last reference, the pool
  // is destroyed on a detached thread of its own (a thread cannot join itself),
  // and nothing waits for the end of that.
  using Completion = std::function<void(const Outcome&)>;

  // A statement with positional parameters ($1, $2, ...), sent by the extended
  // protocol (unnamed statement, untyped text parameters).
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };

  // Makes one statement of several submissions' statements. Supplied by the
  // caller; must outlive the pool. Called on the thread that sends the
  // statement (the pool's I/O thread, or a closing Batch's), so two calls may
  // run at once; keep it short: other statements' answers wait for it.
  class GroupBuilder {
   public:
    virtual ~GroupBuilder() = default;
    // One member's statement, its parameters in their text forms.
    struct Member {
      std::string_view sql;
      std::span<const std::string> params;
    };
    struct Built {
      std::string sql;
      std::vector<std::string> params;  // text forms, free of NUL bytes
    };
    virtual std::size_t maxMembers() const = 0;
    // Does, as one statement, what the members' statements would one by one.
    virtual Built build(std::span<const Member> members) const = 0;
  };

  // How a submission is ordered and whether it may share a statement (see above).
  struct Keys {
    std::string order;                    // empty: none
    const GroupBuilder* group = nullptr;  // with an order key and one statement
  };
  static constexpr int kMaxDeadlockReruns = 5;
  // A statement that may share one goes behind at most one running statement:
  // what would queue deeper waits instead and joins the next group, so that each
  // statement runs for many at once (the members of those in flight are not
  // ready meanwhile: their agents' next reports wait for them).
  static constexpr std::size_t kGroupPipelineDepth = 2;

  // Statements queued or running beyond which submit waits for room (until half of
  // them have finished): even at half, enough to fill twenty connections'
  // pipelines with more still waiting; few enough that a backlog stays with the
  // callers.
  static constexpr std::size_t kMaxPending = 512;
  static constexpr std::size_t kMaxPendingBytes = std::size_t{8} << 20;
  // Statements that may share one count apart, against a limit of their own: a
  // thousand of them make one statement, and groups that large need them waiting.
  static constexpr std::size_t kMaxPendingGrouped = 16384;

  // When all maxOpen connections are taken, a statement may be sent behind one
  // that is running (pipelined, with its own Sync, so still its own transaction):
  // the server then starts it the moment the first one ends, with no round trip
  // and no wake-up in between. At most kPipelineDepth statements share a
  // connection, and only behind a statement running for less than
  // kPipelineWindow, so none is queued behind one that waits on a lock. A
  // connection with statements behind its running one takes more only once at
  // most half of kPipelineDepth are left, and is then filled up: the new ones
  // leave together, in one segment. A statement of 8 KiB or more (text and
  // parameters) is assigned the same way but sent only once those before it are
  // answered: libpq writes it in parts, reading in between, and an answer read
  // there could be lost if the connection broke in the same call.
  static constexpr std::size_t kPipelineDepth = 8;
  static constexpr std::chrono::milliseconds kPipelineWindow{20};

  // With statements still waiting and every connection's pipeline more than half
  // full, the I/O thread waits before handling answers: for half the time the
  // shallowest pipeline is expected to take to run all but its last statement
  // (from the statement times seen lately), at most this long. No backend runs
  // out of work meanwhile, and each wake-up of the I/O thread serves many answers.
  static constexpr std::chrono::microseconds kMaxGather{2000};

  // Parses the connection string (the client's own parse error on failure). No
  // connection is made. `notices` hears the servers' notices.
  static util::Result<std::shared_ptr<Pool>> create(std::string connString, NoticeSink notices = {});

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
  // How long a statement may be held while the database cannot be reached (see
  // above); zero, the default: none is.
  void setHoldFor(std::chrono::steady_clock::duration wait);

  // Told when the database becomes unreachable, when it is reachable again, and
  // at the first of a run of connection attempts refused while other
  // connections work. Called on one of the pool's threads, one event at a
  // time, in their order, never with the pool's mutex held; like a completion,
  // it must be short and must not wait for the pool. Set it before submitting.
  using Event = PoolEvent;
  using Observer = std::function<void(const Event&)>;
  void setObserver(Observer observer);

  // Queues statements that run one after another, each in its own implicit
  // transaction and each only once the previous one has finished, whatever its
  // outcome; `done` (may be empty) hears each outcome. Returns without waiting for
  // them, unless kMaxPending statements or kMaxPendingBytes are already queued or
  // running (kMaxPendingGrouped of those that may share one): then it first waits
  // until half of them have finished. `keys`: order and sharing, see above.
  void submit(std::vector<Statement> statements, Completion done, Keys keys);
  void submit(std::vector<Statement> statements, Completion done) {
    submit(std::move(statements), std::move(done), Keys{});
  }

  // Submissions made together on one thread, such as the reports of one read.
  // While a Batch is open on a thread, that thread's submits to this pool never
  // wait for room (they go in past the limits if another caller took the room
  // since hasRoom() said there was some: ask it before each), and the I/O thread
  // is woken for them once, as the batch closes, so that they leave together (in
  // one statement, where they may share one). If the I/O thread sleeps then and
  // a connection is free, the closing thread sends them itself, sparing that
  // wake-up (only the answer wakes the I/O thread). Close it before the thread waits
  // for anything those statements must finish first (execute() wakes the I/O
  // thread for them itself). Batches on one thread close in reverse order.
  class Batch {
   public:
    explicit Batch(Pool& pool);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class Pool;
    Pool& pool_;
    Batch* outer_;       // the thread's batch opened before this one, if any
    bool owed_ = false;  // a submit in it has not woken the I/O thread
  };

  // True when a submit now would go in without waiting, and nobody waits for room.
  // A hint only: another caller may take the room first. Never takes the pool's
  // mutex (it is asked once per report).
  bool hasRoom() const;

  // Runs one statement and waits for its outcome.
  Outcome execute(std::string_view sql, std::span<const Param> params);
  Outcome execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }

  Stats stats() const;

  // For a stop that cannot wait for the database. From now on nothing more is
  // sent: statements queued, or waiting for their connection, stay so, and their
  // completions are not called. Each statement sent and not yet answered is
  // cancelled at the server, and then the one behind it on its connection, until
  // none is left; their outcomes reach the completions as usual and are waited
  // for up to `patience`. Returns how many submissions still had a statement
  // sent and unanswered then, or queued again after a connection lost under it:
  // the server may yet commit each of those. The requests go out on threads of
  // their own, which hold nothing of the pool: a server that does not take them
  // holds up nobody. Afterwards the pool is good only for destruction.
  std::size_t cancelSent(std::chrono::milliseconds patience);

  // Liveness: true when the I/O thread, woken for it, goes round its loop within
  // `timeout`, or has ended. False means it is stuck in its own work (a
  // completion that does not return, say); a database that is down is not
  // that. Never takes the pool's mutex.
  bool alive(std::chrono::milliseconds timeout);

  // The error of the latest connection attempt, or none when it succeeded or
  // none has been made: whether the database could be reached when last tried.
  util::Error lastConnectError() const;

  // Each statement's round trip on its connection, from sending it to its
  // outcome (for a pipelined one, including the wait behind those before it).
  // Not the empty statement (";", a ping such as ping()'s): it does no work.
  const util::Histogram& statementDurations() const { return statementDurations_; }
  // Submissions each statement ran for: 1, or a group's members.
  const util::CountHistogram& rowsPerStatement() const { return rowsPerStatement_; }

  struct Settings;  // resolved connection keywords; defined in pool.cpp

 private:
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  // Use create().
  Pool(PrivateTag, std::unique_ptr<Settings> settings, std::unique_ptr<Waker> waker, std::unique_ptr<Poller> poller);

 private:
  struct Job;   // one submission
  struct Conn;  // a connection, free or running a job's statement

  // All *Locked functions need mu_ held.
  void assignLocked(std::vector<std::unique_ptr<Conn>>& running, std::vector<std::unique_ptr<Conn>>& toClose);
  Conn* pipelineTarget(std::vector<std::unique_ptr<Conn>>& running, std::chrono::steady_clock::time_point now,
                       std::size_t depth = kPipelineDepth);
  std::unique_ptr<Conn> takeFreeLocked(bool mustBeFresh);
  void maybeOpenForWaitersLocked();
  std::chrono::steady_clock::time_point reapLocked(std::vector<std::unique_ptr<Conn>>& toClose);
  void trimIdleLocked(std::vector<std::unique_ptr<Conn>>& toClose);
  void noteRoomLocked();
  bool fullLocked() const;
  bool roomLocked() const;  // for a submitter waiting for room

  // Order keys and groups (pool_order.cpp).
  bool enterOrderLocked(std::unique_ptr<Job>& job);  // false: parked
  // The job has its last outcome: the next of its order key goes to the queue.
  // True when one did (the I/O thread must go round).
  bool leaveOrderLocked(const Job& job, std::vector<std::unique_ptr<Job>>& toFail);
  // Takes *it out of the queue, with the jobs waiting that may share its statement.
  std::unique_ptr<Job> takeForSendLocked(std::deque<std::unique_ptr<Job>>::iterator& it);
  static bool groupable(const Job& job);
  static void buildGroup(Job& group);
  // A group's statement was refused by the server: its members wait again.
  static void rerunRefused(Job& group, const std::string& sqlState, std::vector<std::unique_ptr<Job>>& again);
  static std::vector<std::unique_ptr<Job>> membersOf(std::vector<std::unique_ptr<Job>> jobs);

  // The I/O thread's; a slot left empty has been freed or closed.
  void sendUnsent(std::unique_ptr<Conn>& slot);
  // Sends the job's statement on the connection (from the I/O thread, or a
  // batch's thread under mu_): an outcome when it did not go out.
  std::optional<StatementOutcome> sendJob(Conn& conn, Job& job);
  // After sending on a connection: answers read meanwhile, or its end, are
  // told now; a connection with nothing left is freed.
  void afterSends(std::unique_ptr<Conn>& slot);
  // The job at `index` of the connection's, not sent after all (an outcome
  // instead): out of the answer order, and run again or ended.
  void endUnsent(Conn& conn, std::size_t index, StatementOutcome outcome);
  // A connection another thread sent on (sendForIoLocked) whose send did not
  // simply go out: what is left of it is done here.
  void takeUp(std::unique_ptr<Conn>& slot);
  void progressConn(std::unique_ptr<Conn>& slot);
  // Also an opener's, for a connection it has just opened (epoll_ctl is safe
  // from any thread).
  void watch(Conn& conn);
  void settle(std::unique_ptr<Conn>& slot, std::vector<StatementOutcome> outcomes);
  // The socket of a free connection (tag: its Conn) became readable.
  void readFree(const void* tag);
  // How long to let answers gather before handling them, when statements wait.
  std::chrono::steady_clock::duration gatherTime(const std::vector<std::unique_ptr<Conn>>& running) const;

  void advance(std::unique_ptr<Job> job, const Outcome& outcome);
  void requeueFront(std::vector<std::unique_ptr<Job>> jobs);
  // Each statement of the job not yet run fails with "database pool closed".
  static void failClosed(Job& job);
  // The I/O thread's, once cancelSent() was called: asks the server to cancel
  // each connection's statement sent first and not yet answered, once each, and
  // tells cancelSent() how many are left.
  void cancelFronts(const std::vector<std::unique_ptr<Conn>>& running);

  // The hold rule's hooks (pool_hold.cpp); *Locked with mu_ held.
  // A job begins to wait for a connection: held if the database is unreachable.
  void holdIfUnreachableLocked(Job& job, std::chrono::steady_clock::time_point now);
  // A statement met a broken connection (or was refused as unusable): true when
  // it runs again, by the retry rule or held.
  bool runAgain(Job& job, const StatementOutcome& outcome);
  // The same for a job that may be a group: each that runs again joins `again`,
  // each that does not joins `done` with the outcome's result.
  void runAgainOrEnd(std::unique_ptr<Job> job, const StatementOutcome& outcome,
                     std::vector<std::unique_ptr<Job>>& again,
                     std::vector<std::pair<std::unique_ptr<Job>, Outcome>>& done);
  // A connection attempt ended; returns a job that fails with its error.
  std::unique_ptr<Job> afterFailedAttemptLocked(const util::Error& error);
  void afterOpenedLocked();
  // The I/O thread's, each pass: reachability, and the held jobs whose wait is over.
  void holdPassLocked(std::vector<std::unique_ptr<Job>>& expired);
  std::chrono::steady_clock::time_point holdDueLocked() const;
  // A job going back to the queue that must rest first is set aside instead
  // (true); the I/O thread's pass brings it back when its rest ends.
  bool setAsideLocked(std::unique_ptr<Job>& job, std::chrono::steady_clock::time_point now);
  // The pool closes: the jobs set aside join those failed with "database pool closed".
  void takeRestingLocked(std::vector<std::unique_ptr<Job>>& out);
  int attemptsAllowedLocked() const;
  void failExpired(std::vector<std::unique_ptr<Job>> expired);
  // Tells the observer what the rule has to tell, in order.
  void deliverEvents();
  void wakeIo();       // if it sleeps with room for a new statement
  // A batch closes with statements for the I/O thread: sent from here while it
  // sleeps, if plain, else it is woken.
  void sendOrWakeIo();
  // Sends the queue's front (with those that share its statement) on a free
  // connection, from the calling thread, and hands that connection to the I/O
  // thread, which the answer wakes. Only while the I/O thread sleeps and all is
  // plain (see pool_io.cpp). True when nothing is left to wake it for.
  bool sendForIoLocked();
  Batch* batchOnThisThread();  // the thread's open batch of this pool, if any
  void forceWakeIo();
  void ioLoop();
  void openerLoop(std::stop_token stop);

  // The deleter of create()'s pointer: a pool whose last reference is released on
  // one of its own threads is destroyed on another.
  struct Ender {
    void operator()(Pool* pool) const;
  };
  bool onOwnThread() const;

  const std::unique_ptr<Settings> settings_;

  mutable std::mutex mu_;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::steady_clock::duration idleGrace_ = std::chrono::milliseconds(100);
  int open_ = 0;
  int pendingOpens_ = 0;  // connection attempts requested and not yet finished
  int openRequests_ = 0;  // of those, not yet taken by an opener
  std::int64_t openedTotal_ = 0;
  std::int64_t closedTotal_ = 0;
  util::Error connectError_;  // of the latest attempt
  HoldRule hold_;
  std::deque<std::unique_ptr<Job>> resting_;  // held, resting before they run again
  std::deque<std::unique_ptr<Job>> queue_;   // waiting for a connection; front: next
  int freshWanted_ = 0;                      // queued jobs on their last attempt
  int pipelined_ = 0;                        // as of the I/O thread's last pass
  // As of its last pass: connections running a statement that began less than
  // kPipelineWindow ago, each counted on to take a waiting statement in place of
  // a new connection, until the statement waiting longest has waited that long.
  int handingOver_ = 0;
  std::chrono::steady_clock::time_point handOverDue_ = std::chrono::steady_clock::time_point::max();
  std::deque<std::unique_ptr<Conn>> free_;   // front: free longest
  // Sent on by another thread while the I/O thread slept; it takes them up on
  // its next pass.
  std::vector<std::unique_ptr<Conn>> adopted_;
  std::size_t pendingStatements_ = 0;        // queued or running, for the submit limit
  std::size_t pendingBytes_ = 0;
  std::size_t pendingGrouped_ = 0;  // of pendingStatements_, those that may share one
  pool_detail::OrderGate<std::unique_ptr<Job>> orders_;
  int roomWaiters_ = 0;
  // hasRoom()'s answer, set under mu_ whenever the three above change.
  std::atomic<bool> room_{true};
  bool roomSignalled_ = false;  // a waiting submitter has been woken and not yet run
  // cancelSent(): nothing more is sent (read by the I/O thread without mu_). The
  // count is of submissions sent and unanswered, as of the I/O thread's last
  // pass since then (-1 before it), under mu_.
  std::atomic<bool> holding_{false};
  int unanswered_ = -1;
  std::condition_variable answeredCv_;
  bool stopping_ = false;
  bool closed_ = false;  // the I/O thread has failed what was queued: submits fail at once
  std::condition_variable roomCv_;
  std::condition_variable_any openerCv_;

  // The I/O thread sleeps in the poller; the waker's eventfd ends that sleep.
  const std::unique_ptr<Waker> waker_;
  const std::unique_ptr<Poller> poller_;
  std::atomic<bool> ioAsleep_{false};
  std::thread::id ioThreadId_;
  bool ioRerun_ = false;  // the I/O thread's: something to place before it sleeps
  bool ioEvents_ = false;  // the I/O thread's: its pass left events to tell
  // The I/O thread's: how long a statement has lately taken on a connection busy
  // throughout (a moving average).
  std::chrono::steady_clock::duration statementTime_{};
  util::Histogram statementDurations_;
  util::CountHistogram rowsPerStatement_;

  // Held while events are told, so that they are told in order.
  std::mutex observerMu_;
  Observer observer_;

  // Liveness: rounds of the I/O thread. The probe has a mutex of its own so that
  // it answers even when mu_ is stuck.
  util::Heartbeat ioBeat_;  // one beat per round of ioLoop

  // Last: stopped and joined before the members above go.
  std::vector<std::jthread> openers_;
  std::jthread io_;
};

}  // namespace db
