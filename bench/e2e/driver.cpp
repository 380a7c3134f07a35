// Drives one phase of the end-to-end benchmark against a running service: publishes
// agent reports to the NATS server, reads completion from the database (a trigger
// counts the updates of each row, so no order between reports is assumed) and
// samples the service's CPU time and memory from /proc. Prints key=value lines.
//
//   nats-api-e2e pgbench-scripts <dir> [pipeline]
//   nats-api-e2e mix|burst|rate|stop nats=<url> key=<password> pg=<conninfo> pid=<service pid>
//   nats-api-e2e idle pid=<service pid> [seconds=N]
//   nats-api-e2e outage nats=... key=... pg=... pid=... stop_cmd=<sh> start_cmd=<sh> [stop_at=5] [start_at=10]
//                [monitor=<port>] [count=N] [agents=N] [rate=N] [seconds=N] [series=<file>]

#include <libpq-fe.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reports.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Leaves through std::exit, which runs no destructors of local objects. A phase that fails while
// it holds the table lock therefore sends no COMMIT; the lock goes when the process ends and its
// database connection drops.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nats-api-e2e: %s\n", what.c_str());
  std::exit(1);
}

// Seconds on the steady clock, so a change of the system time during a phase cannot distort a
// duration. Times that have to be compared with the database's use realNanos() instead.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Args {
  std::map<std::string, std::string> kv;
  // An empty default marks the argument as required: if it is absent, the program ends here. An
  // argument given with an empty value counts as present and is returned as it is.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    if (it != kv.end()) return it->second;
    if (def.empty()) die("missing " + k + "=");
    return def;
  }
  // The default passes through get() as text, so it is never empty there and a missing number
  // cannot end the program.
  long num(const std::string& k, long def) const { return std::stol(get(k, std::to_string(def))); }
};

// --- the service process, from /proc ---

struct ProcSample {
  double cpuSeconds = 0;  // utime + stime of all threads
  long rssKiB = 0;
  long hwmKiB = 0;
};

// Takes one reading of the whole process; the phases subtract two of them. Memory figures stay 0
// if their lines are absent from the status text.
ProcSample sampleProc(int pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // An unreadable stat means that the process no longer exists, so each phase that samples it
  // fails here instead of reporting figures for a dead service.
  if (!std::getline(stat, line)) die("service process " + std::to_string(pid) + " is gone");
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The split begins after the name, at field 3 (the state), so index n holds field n + 3: index
  // 11 is field 14, user time, and index 12 is field 15, system time. Both count clock ticks; at
  // 100 ticks per second, 250 ticks are 2.5 s.
  s.cpuSeconds = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;  // fields 14 and 15
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::stol(line.substr(6));
  }
  return s;
}

// CPU seconds and voluntary context switches (times it slept and was woken) of
// the service's threads, summed by thread name. From /proc/<tid>/sched, whose
// run time is exact, where the kernel has it; else from the tick-counted stat.
struct ThreadFigures {
  double cpuSeconds = 0;
  double wakeups = 0;
};

// Reads the number after the colon on the line of `key`. The blank added to the key keeps a longer
// name that merely begins with it from matching. A result of -1 means "not there", which callers
// must tell apart from a real 0.
double schedField(const std::string& text, const std::string& key) {
  const auto p = text.find(key + " ");
  if (p == std::string::npos) return -1;
  const auto colon = text.find(':', p);
  return colon == std::string::npos ? -1 : std::strtod(text.c_str() + colon + 1, nullptr);
}

std::map<std::string, ThreadFigures> threadCpu(int pid) {
  std::map<std::string, ThreadFigures> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A thread can end between the directory listing and this read; it is then left out instead of
    // failing the phase.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    // Cuts from the first opening to the last closing parenthesis, so a thread name that itself
    // contains parentheses stays whole.
    const std::string name = line.substr(open + 1, close - open - 1);
    std::ifstream schedFile(entry.path() / "sched");
    const std::string sched((std::istreambuf_iterator<char>(schedFile)), std::istreambuf_iterator<char>());
    const double runMs = schedField(sched, "se.sum_exec_runtime");
    // Threads that share a name share this entry, so a pool shows up as one figure, whatever its
    // size.
    ThreadFigures& t = out[name];
    if (runMs >= 0) {
      // The scheduler's run time is in milliseconds: 1500.25 becomes 1.50025 s.
      t.cpuSeconds += runMs / 1e3;
    } else {
      std::istringstream rest(line.substr(close + 2));
      std::vector<std::string> f;
      for (std::string w; rest >> w;) f.push_back(w);
      t.cpuSeconds += (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
    }
    // Without a sched file the field reads as -1; the clamp turns that into 0, so the sum for the
    // name is not lowered.
    t.wakeups += std::max(0.0, schedField(sched, "nr_voluntary_switches"));
  }
  return out;
}

// CPU seconds of all the threads in `after` since `before`.
double totalCpu(const std::map<std::string, ThreadFigures>& before, const std::map<std::string, ThreadFigures>& after) {
  double sum = 0;
  // Walks the later snapshot, so a thread name that appeared between the two counts from zero.
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    sum += t.cpuSeconds - (it != before.end() ? it->second.cpuSeconds : 0);
  }
  return sum;
}

// Per unit of `count` (reports, or seconds when idle), by thread name.
void printThreadCpu(const std::map<std::string, ThreadFigures>& before,
                    const std::map<std::string, ThreadFigures>& after, double count,
                    const char* unit = "report") {
  // Both lines print differences between the snapshots divided by `count`. For example, 0.5 s of
  // CPU over 200000 reports prints as 2.50 microseconds per report.
  std::printf("us_per_%s_by_thread=", unit);
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    std::printf("%s:%.2f ", name.c_str(), (t.cpuSeconds - (it != before.end() ? it->second.cpuSeconds : 0)) * 1e6 / count);
  }
  std::printf("\nwakeups_per_%s_by_thread=", unit);
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    std::printf("%s:%.3f ", name.c_str(), (t.wakeups - (it != before.end() ? it->second.wakeups : 0)) / count);
  }
  std::printf("\n");
}

// --- the database ---

class Db {
 public:
  // PQconnectdb blocks until the attempt has succeeded or failed, so the status can be tested at
  // once. The object owns the connection and closes it in the destructor.
  explicit Db(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) die(std::string("database: ") + PQerrorMessage(c_));
  }
  ~Db() { PQfinish(c_); }
  // Runs the SQL and returns the rows as text, whatever the column types; a NULL arrives as an
  // empty string. Commands such as LOCK or COMMIT give no rows. An SQL error ends the program, so
  // callers need no check.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      // The message belongs to the result, so it is copied before PQclear frees it.
      std::string e = PQresultErrorMessage(r);
      PQclear(r);
      die("database: " + sql.substr(0, 60) + ": " + e);
    }
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }
  // The running total of row updates. It grows over the life of the table, so phases read it once
  // as a base and work with the difference. The coalesce gives 0 for an empty table, where sum()
  // alone would give NULL and an empty text that stoll rejects.
  long long applied() { return std::stoll(query("SELECT coalesce(sum(bench_updates), 0) FROM agents_agent")[0][0]); }

 private:
  PGconn* c_;
};

// --- the NATS server's monitoring endpoint, for "everything was delivered" ---

std::string httpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("monitor port: " + std::string(strerror(errno)));
  // HTTP/1.0 without keep-alive makes the server close the connection after its reply. The loop
  // below relies on that: it reads until recv returns 0 and never looks at a content length.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
  // SIGPIPE would end the program without a message.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) die("monitor send");
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// Sum of every number that follows "key": in a JSON text.
long long sumField(const std::string& json, const std::string& key) {
  long long sum = 0;
  // The quotes make the match exact, so a longer key that ends in the same word is not counted.
  // Two connections with "pending_bytes":5 and "pending_bytes":7 give 12; a key that does not
  // occur gives 0.
  const std::string needle = "\"" + key + "\":";
  for (std::size_t p = json.find(needle); p != std::string::npos; p = json.find(needle, p + 1)) {
    sum += std::strtoll(json.c_str() + p + needle.size(), nullptr, 10);
  }
  return sum;
}

// The value of a sample of the Prometheus text (no labels), or -1.
double metric(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// Statements the service ran and the reports they were for, from its metrics
// endpoint (a build without the rows histogram: one report per statement).
struct StatementCount {
  double statements = 0;
  double rows = 0;
};
StatementCount statementCount(int metricsPort) {
  if (metricsPort == 0) return {};
  const std::string text = httpGet(metricsPort, "/metrics");
  StatementCount c;
  c.statements = metric(text, "nats_api_db_statement_duration_seconds_count");
  c.rows = metric(text, "nats_api_db_rows_per_statement_sum");
  if (c.rows < 0) c.rows = c.statements;
  return c;
}

// --- publishing ---

class Publisher {
 public:
  // With sendAsap each publish is written to the socket at once, which the latency phase needs.
  // Without it the client gathers messages in its buffer, which suits the phases that publish as
  // fast as they can.
  Publisher(const std::string& url, const std::string& key, bool sendAsap) {
    natsOptions* o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    if (s == NATS_OK) s = natsOptions_SetURL(o, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, "brindlemoor", key.c_str());
    if (s == NATS_OK) s = natsOptions_SetSendAsap(o, sendAsap);
    if (s == NATS_OK) s = natsOptions_SetIOBufSize(o, 1 << 20);
    if (s == NATS_OK) s = natsConnection_Connect(&c_, o);
    // Reached on success and on failure alike, because after the first error the remaining steps
    // are skipped. The connection works on its own copy of the options, so they can be freed here.
    natsOptions_Destroy(o);
    if (s != NATS_OK) die(std::string("nats connect: ") + natsStatus_GetText(s));
  }
  ~Publisher() { natsConnection_Destroy(c_); }
  void publish(const std::string& subject, const char* label, const std::string& payload) {
    // The agent id is the subject and the label travels in the reply field, which is how the kind
    // of a report is carried beside its payload. No answer is awaited.
    natsStatus s = natsConnection_PublishRequest(c_, subject.c_str(), label, payload.data(),
                                                 static_cast<int>(payload.size()));
    if (s != NATS_OK) die(std::string("publish: ") + natsStatus_GetText(s));
  }
  void flush() {
    // A flush is a round trip to the server: when it returns, the server has processed everything
    // published before it on this connection. It waits for up to 60 s.
    natsStatus s = natsConnection_FlushTimeout(c_, 60000);
    if (s != NATS_OK) die(std::string("flush: ") + natsStatus_GetText(s));
  }

 private:
  natsConnection* c_ = nullptr;
};

// Scatters consecutive reports over the agents in a repeatable way. With 5000 agents, reports 0, 1
// and 2 go to agents 0, 761 and 1522. The multiplier shares no factor with 5000, so 5000
// consecutive reports reach each agent once.
int agentFor(std::uint64_t i, int agents) { return static_cast<int>((i * 2654435761u) % static_cast<unsigned>(agents)); }

// Samples the service every 20 ms while a phase runs; written as a series for the plot.
class Sampler {
 public:
  Sampler(int pid, const std::string& conninfo, std::atomic<long long>& publishedBytes,
          std::atomic<long long>& published)
      : pid_(pid), conninfo_(conninfo), publishedBytes_(publishedBytes), published_(published) {}
  // The start time and the base are set before the threads begin, since both threads read them
  // without a lock.
  void start(long long appliedBase) {
    t0_ = Clock::now();
    base_ = appliedBase;
    // The database is polled on a thread and a connection of its own, so a slow sum() does not
    // hold up the memory samples. Those pick up the latest value through `applied_`, which may be
    // one poll old.
    dbThread_ = std::jthread([this](std::stop_token st) {
      Db db(conninfo_);
      while (!st.stop_requested()) {
        applied_ = db.applied() - base_;
        std::this_thread::sleep_for(50ms);
      }
    });
    procThread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        ProcSample p = sampleProc(pid_);
        std::lock_guard lock(mu_);
        rows_.push_back({since(t0_), published_.load(), applied_.load(), publishedBytes_.load(), p.rssKiB});
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void stop() {
    // Assigning an empty jthread asks the old one to stop and joins it. When stop() returns, no
    // more rows are added and the sampler's database connection is closed.
    procThread_ = {};
    dbThread_ = {};
  }
  struct Row {
    double t;
    long long published, applied, publishedBytes;
    long rssKiB;
  };
  std::vector<Row> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  int pid_;
  std::string conninfo_;
  // References to the publishing loop's counters, which must outlive the sampler; runMix declares
  // them before it for that reason.
  std::atomic<long long>& publishedBytes_;
  std::atomic<long long>& published_;
  std::atomic<long long> applied_{0};
  long long base_ = 0;
  Clock::time_point t0_;
  std::mutex mu_;
  std::vector<Row> rows_;
  // Declared last so that they are destroyed first: the threads are joined while the members they
  // use still exist.
  std::jthread dbThread_, procThread_;
};

// Polls until the update total reaches `target`, an absolute value that includes the base. It
// counts updates, not reports, so the caller must add the statements its reports cause.
void waitApplied(Db& db, long long target, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (db.applied() < target) {
    if (Clock::now() > deadline) die("not every report was applied in time: " + std::to_string(db.applied()) +
                                     " of " + std::to_string(target));
    std::this_thread::sleep_for(2ms);
  }
}

void runMix(const Args& a) {
  const int pid = static_cast<int>(a.num("pid", 0));
  const long count = a.num("count", 200000);
  const int agents = static_cast<int>(a.num("agents", 5000));
  e2e::Reports reports;
  Db db(a.get("pg"));
  Publisher pub(a.get("nats"), a.get("key"), false);

  std::atomic<long long> publishedBytes{0}, published{0};
  long long statements = 0, totalBytes = 0;
  for (long i = 0; i < count; ++i) statements += e2e::Reports::statements(e2e::mixKind(i), i);

  const long long base = db.applied();
  const ProcSample p0 = sampleProc(pid);
  const auto threads0 = threadCpu(pid);
  Sampler sampler(pid, a.get("pg"), publishedBytes, published);
  const auto t0 = Clock::now();
  sampler.start(base);
  for (long i = 0; i < count; ++i) {
    const e2e::Kind k = e2e::mixKind(i);
    const std::string agent = e2e::agentId(agentFor(i, agents));
    const std::string payload = reports.payload(k, agent, i);
    pub.publish(agent, e2e::labelOf(k), payload);
    totalBytes += static_cast<long long>(payload.size());
    publishedBytes.store(totalBytes, std::memory_order_relaxed);
    published.store(i + 1, std::memory_order_relaxed);
  }
  pub.flush();
  const double publishSeconds = since(t0);
  waitApplied(db, base + statements, 600s);
  const double seconds = since(t0);
  sampler.stop();
  std::this_thread::sleep_for(500ms);
  std::printf("applied_beyond=%lld\n", db.applied() - base - statements);
  const ProcSample p1 = sampleProc(pid);
  printThreadCpu(threads0, threadCpu(pid), count);

  // Bytes in flight: published minus the share already applied (the statements
  // of a report are about proportional to its count, not its size; close enough
  // for a ceiling on memory).
  long long maxInflight = 0, inflightAtPeak = 0;
  long peakRss = 0;
  std::string series = a.get("series", "/dev/null");
  std::ofstream out(series);
  out << "# t_s published applied_statements rss_mib inflight_mib\n";
  for (const auto& r : sampler.rows()) {
    const long long appliedBytes = static_cast<long long>(static_cast<double>(totalBytes) *
                                                          static_cast<double>(r.applied) / static_cast<double>(statements));
    const long long inflight = std::max(0LL, r.publishedBytes - appliedBytes);
    maxInflight = std::max(maxInflight, inflight);
    if (r.rssKiB > peakRss) {
      peakRss = r.rssKiB;
      inflightAtPeak = inflight;
    }
    out << r.t << " " << r.published << " " << r.applied << " " << r.rssKiB / 1024.0 << " "
        << static_cast<double>(inflight) / (1 << 20) << "\n";
  }
  std::printf("reports=%ld\nstatements=%lld\npayload_bytes=%lld\npublish_s=%.3f\nseconds=%.3f\n", count, statements,
              totalBytes, publishSeconds, seconds);
  std::printf("reports_per_s=%.0f\ncpu_s=%.2f\nus_per_report=%.2f\n", count / seconds, p1.cpuSeconds - p0.cpuSeconds,
              (p1.cpuSeconds - p0.cpuSeconds) * 1e6 / count);
  std::printf("rss_start_kib=%ld\npeak_rss_kib=%ld\nmax_inflight_bytes=%lld\ninflight_at_peak_bytes=%lld\n", p0.rssKiB,
              p1.hwmKiB, maxInflight, inflightAtPeak);
}

// Publishes `count` check-ins spread over the agents, and flushes them to the server.
void publishCheckIns(Publisher& pub, e2e::Reports& reports, long count, int agents) {
  for (long i = 0; i < count; ++i) {
    const std::string agent = e2e::agentId(agentFor(i, agents));
    pub.publish(agent, "agent-hello", reports.payload(e2e::Kind::kHello, agent, i));
  }
  pub.flush();
}

// Waits until the server has handed `count` messages more than `outBase` to the
// service's socket and holds none back for it.
void waitDelivered(int monitor, long long outBase, long count, Clock::time_point deadline) {
  // Both conditions are needed: a message may already be counted as sent while its bytes still
  // wait in the server's buffer for a connection. The pending bytes are summed over the listed
  // connections, so they must be 0 for each.
  while (sumField(httpGet(monitor, "/varz"), "out_msgs") - outBase < count ||
         sumField(httpGet(monitor, "/connz"), "pending_bytes") != 0) {
    if (Clock::now() > deadline) die("the NATS server did not deliver the burst");
    std::this_thread::sleep_for(20ms);
  }
}

// A burst of check-ins for the service, with the table locked so that they
// queue: the phase publishes them, then commits `locker` to let them through.
struct LockedBurst {
  explicit LockedBurst(const Args& a)
      : pid(static_cast<int>(a.num("pid", 0))),
        count(a.num("count", 200000)),
        agents(static_cast<int>(a.num("agents", 5000))),
        monitor(static_cast<int>(a.num("monitor", 0))),
        metrics(static_cast<int>(a.num("metrics", 0))),
        db(a.get("pg")),
        locker(a.get("pg")),
        pub(a.get("nats"), a.get("key"), false),
        base(db.applied()) {
    locker.query("BEGIN");
    locker.query("LOCK TABLE agents_agent IN EXCLUSIVE MODE");
    outBase = sumField(httpGet(monitor, "/varz"), "out_msgs");
  }
  const int pid;
  const long count;
  const int agents;
  const int monitor;
  const int metrics;  // the service's metrics endpoint, or 0
  e2e::Reports reports;
  Db db;
  Db locker;
  Publisher pub;
  const long long base;     // applied before the burst
  long long outBase = 0;    // messages the server had sent before it
};

void runBurst(const Args& a) {
  LockedBurst b(a);
  const StatementCount s0 = statementCount(b.metrics);
  const ProcSample p0 = sampleProc(b.pid);
  const auto threads0 = threadCpu(b.pid);
  const auto t0 = Clock::now();
  publishCheckIns(b.pub, b.reports, b.count, b.agents);
  const double publishSeconds = since(t0);

  // Every message handed to the service's socket, then its memory settled.
  const auto deadline = Clock::now() + 120s;
  waitDelivered(b.monitor, b.outBase, b.count, deadline);
  long rss = sampleProc(b.pid).rssKiB;
  for (int stable = 0; stable < 3;) {
    if (Clock::now() > deadline) die("the service's memory did not settle");
    std::this_thread::sleep_for(200ms);
    const long now = sampleProc(b.pid).rssKiB;
    stable = (std::labs(now - rss) * 200 < rss) ? stable + 1 : 0;
    rss = now;
  }
  const long long appliedWhileLocked = b.db.applied() - b.base;
  const auto tRelease = Clock::now();
  b.locker.query("COMMIT");
  waitApplied(b.db, b.base + b.count, 600s);
  const double drain = since(tRelease);
  const ProcSample p1 = sampleProc(b.pid);
  printThreadCpu(threads0, threadCpu(b.pid), b.count);
  // Every report applied once: no row update beyond them comes later.
  std::this_thread::sleep_for(500ms);
  std::printf("applied_beyond=%lld\n", b.db.applied() - b.base - b.count);
  const StatementCount s1 = statementCount(b.metrics);
  if (b.metrics != 0) {
    std::printf("statements=%.0f\nrows_per_statement=%.1f\n", s1.statements - s0.statements,
                (s1.rows - s0.rows) / std::max(1.0, s1.statements - s0.statements));
  }
  std::printf("reports=%ld\npublish_s=%.3f\napplied_while_locked=%lld\n", b.count, publishSeconds, appliedWhileLocked);
  std::printf("rss_before_kib=%ld\nrss_queued_kib=%ld\nbytes_per_queued=%.1f\n", p0.rssKiB, rss,
              static_cast<double>(rss - p0.rssKiB) * 1024.0 / b.count);
  std::printf("drain_s=%.3f\ndrain_reports_per_s=%.0f\ncpu_s=%.2f\nus_per_checkin=%.2f\n", drain, b.count / drain,
              p1.cpuSeconds - p0.cpuSeconds, (p1.cpuSeconds - p0.cpuSeconds) * 1e6 / b.count);
}

// True once the process has ended (a zombie until its parent, the script, reaps it).
bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Once the process has been reaped, its /proc entry is gone and the read fails.
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // The state letter stands two characters after the closing parenthesis, as in "(name) Z".
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A burst held behind LOCK TABLE until the service has received all of it, then
// SIGTERM: the service must end its subscription at once and, after the lock is
// released, apply every report before it exits (status checked by the script).
void runStop(const Args& a) {
  LockedBurst b(a);
  publishCheckIns(b.pub, b.reports, b.count, b.agents);
  const auto deadline = Clock::now() + 120s;
  waitDelivered(b.monitor, b.outBase, b.count, deadline);

  const auto tSignal = Clock::now();
  if (kill(b.pid, SIGTERM) != 0) die("kill: " + std::string(strerror(errno)));
  // The driver's own connection subscribes to nothing, so the sum reaches 0 when the service's
  // subscriptions are gone, whether it unsubscribed or closed its connection.
  while (sumField(httpGet(b.monitor, "/connz"), "subscriptions") != 0) {
    if (Clock::now() > deadline) die("the service did not end its subscription");
    std::this_thread::sleep_for(1ms);
  }
  const double unsubscribed = since(tSignal);
  const long long appliedWhileLocked = b.db.applied() - b.base;
  const auto tRelease = Clock::now();
  b.locker.query("COMMIT");
  // The wait is for the end of the process, not for a number of updates: lost reports would keep
  // waitApplied() waiting until its limit.
  while (!processEnded(b.pid)) {
    if (Clock::now() > tRelease + 120s) die("the service did not exit");
    std::this_thread::sleep_for(2ms);
  }
  const double drain = since(tRelease);
  const double stop = since(tSignal);
  // Read after the process has ended, so the number of applied reports is final.
  const long long applied = b.db.applied() - b.base;
  std::printf("reports=%ld\napplied_while_locked=%lld\nunsubscribed_ms=%.1f\n", b.count, appliedWhileLocked,
              unsubscribed * 1e3);
  std::printf("applied_before_exit=%lld\nlost=%lld\ndrain_s=%.3f\ndrain_reports_per_s=%.0f\nstop_s=%.3f\n", applied,
              b.count - applied, drain, static_cast<double>(applied) / drain, stop);
  // Tested after the figures are printed, so a failed run still shows how many reports were lost.
  if (applied != b.count) {
    die("reports lost in the stop: " + std::to_string(b.count - applied) + " of " + std::to_string(b.count));
  }
}

long long realNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds on the system clock, the kind of time in which the database stamps its commits.
  // The latency figures need both to follow the same clock.
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void runRate(const Args& a) {
  const int pid = static_cast<int>(a.num("pid", 0));
  const long rate = a.num("rate", 2000);
  const long seconds = a.num("seconds", 10);
  const int agents = static_cast<int>(a.num("agents", 5000));
  const long count = rate * seconds;
  e2e::Reports reports;
  Db db(a.get("pg"));
  Publisher pub(a.get("nats"), a.get("key"), true);

  // The table must start empty, because the phase later expects one latency row for each report.
  // The trigger that fills it is switched on for this phase and off again afterwards, so that
  // other phases do not pay for it.
  db.query("TRUNCATE bench_latency");
  db.query("ALTER TABLE agents_agent ENABLE TRIGGER agents_agent_bench_latency");
  const long long base = db.applied();
  const ProcSample p0 = sampleProc(pid);
  const auto threads0 = threadCpu(pid);
  const auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    // Each report has a fixed due time counted from the start, so a late one does not push back
    // the rest. At 2000 per second, report 3 is due after 1.5 ms. Multiplying before dividing
    // keeps the fraction that a rounded interval would lose.
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(i * 1000000000LL / rate));
    const std::string agent = e2e::agentId(agentFor(i, agents));
    pub.publish(agent, "agent-hello",
                reports.payload(e2e::Kind::kHello, agent, i, "t" + std::to_string(realNanos())));
  }
  const double publishSeconds = since(t0);
  waitApplied(db, base + count, 120s);
  const ProcSample p1 = sampleProc(pid);
  const auto threads1 = threadCpu(pid);
  db.query("ALTER TABLE agents_agent DISABLE TRIGGER agents_agent_bench_latency");

  // Publish time (in the version text) to the commit time of the transaction that wrote the row.
  auto rows = db.query(
      "SELECT substr(version, 2), (extract(epoch FROM pg_xact_commit_timestamp(xmin)) * 1000000)::bigint "
      "FROM bench_latency");
  std::vector<double> ms;
  // The row holds the publish time in nanoseconds and the commit time in microseconds. Published
  // at 1000000000 ns and committed at 1001500 us gives 1500000 ns, or 1.5 ms. The subtraction is
  // done in integers, since a double cannot hold present-day nanoseconds exactly.
  for (const auto& r : rows) ms.push_back(static_cast<double>(std::stoll(r[1]) * 1000 - std::stoll(r[0])) / 1e6);
  std::sort(ms.begin(), ms.end());
  if (ms.size() != static_cast<std::size_t>(count)) die("latency rows: " + std::to_string(ms.size()));
  // Takes the sorted value at index q * size, rounded down: with 20000 rows the median is index
  // 10000. The min keeps the index inside the vector.
  auto pct = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("reports=%ld\npublish_s=%.3f\np50_ms=%.3f\np99_ms=%.3f\nmax_ms=%.3f\n", count, publishSeconds, pct(0.5),
              pct(0.99), ms.back());
  // The per-thread sum is the main figure here, because tick counting is coarse at a light load;
  // the tick-based value is printed beside it as stat_cpu_s.
  const double cpu = totalCpu(threads0, threads1);
  std::printf("cpu_s=%.3f\nstat_cpu_s=%.2f\nus_per_checkin=%.2f\n", cpu, p1.cpuSeconds - p0.cpuSeconds,
              cpu * 1e6 / count);
  printThreadCpu(threads0, threads1, static_cast<double>(count), "checkin");
}

// Check-ins at a steady rate while the database goes away and comes back: the
// commands stop_cmd and start_cmd run at stop_at and start_at seconds into the
// phase. The database is not asked anything while it is away. Reports are read
// back from the latency table (one row per committed check-in, its publish time
// in the version): the share applied, how long after the restart the last one
// published before it was applied, and publish-to-commit of those published
// once everything held had been applied.
void runOutage(const Args& a) {
  const int pid = static_cast<int>(a.num("pid", 0));
  const long rate = a.num("rate", 2000);
  const long seconds = a.num("seconds", 20);
  const long stopAt = a.num("stop_at", 5);
  const long startAt = a.num("start_at", 10);
  const std::string stopCmd = a.get("stop_cmd");
  const std::string startCmd = a.get("start_cmd");
  const int agents = static_cast<int>(a.num("agents", 5000));
  const long count = rate * seconds;
  e2e::Reports reports;
  {
    Db db(a.get("pg"));
    db.query("TRUNCATE bench_latency");
    db.query("ALTER TABLE agents_agent ENABLE TRIGGER agents_agent_bench_latency");
  }
  Publisher pub(a.get("nats"), a.get("key"), true);

  std::atomic<long long> stoppedNs{0}, restartedNs{0};
  const auto t0 = Clock::now();
  std::jthread trouble([&] {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(stopAt));
    if (std::system(stopCmd.c_str()) != 0) die("stop_cmd failed: " + stopCmd);
    stoppedNs = realNanos();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(startAt));
    if (std::system(startCmd.c_str()) != 0) die("start_cmd failed: " + startCmd);
    restartedNs = realNanos();  // accepting connections again
  });
  const long long firstNs = realNanos();
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(i * 1000000000LL / rate));
    const std::string agent = e2e::agentId(agentFor(i, agents));
    std::string version = "t";
    version += std::to_string(realNanos());
    pub.publish(agent, "agent-hello", reports.payload(e2e::Kind::kHello, agent, i, version));
  }
  pub.flush();
  trouble.join();

  // Applied: everything, or nothing more for a few seconds (reports that failed).
  Db db(a.get("pg"));
  auto applied = [&] { return std::stoll(db.query("SELECT count(DISTINCT version) FROM bench_latency")[0][0]); };
  long long last = -1;
  auto lastChange = Clock::now();
  for (long long n; (n = applied()) < count;) {
    if (n != last) {
      last = n;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > 5s) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const ProcSample p1 = sampleProc(pid);
  db.query("ALTER TABLE agents_agent DISABLE TRIGGER agents_agent_bench_latency");

  // Per report: publish time and the first commit of it (ns since the epoch).
  auto rows = db.query(
      "SELECT substr(version, 2)::bigint, (extract(epoch FROM min(pg_xact_commit_timestamp(xmin))) * 1e9)::bigint, "
      "count(*) FROM bench_latency GROUP BY version");
  const long long stopped = stoppedNs, restarted = restartedNs;
  long long lastHeldCommit = 0;  // of those published before the restart and after the stop
  long long twice = 0;
  for (const auto& r : rows) {
    const long long published = std::stoll(r[0]), committed = std::stoll(r[1]);
    if (std::stoll(r[2]) > 1) ++twice;
    if (published >= stopped && published < restarted) lastHeldCommit = std::max(lastHeldCommit, committed);
  }
  const long long recovered = std::max(restarted, lastHeldCommit);
  std::vector<double> after;
  for (const auto& r : rows) {
    const long long published = std::stoll(r[0]), committed = std::stoll(r[1]);
    if (published >= recovered) after.push_back(static_cast<double>(committed - published) / 1e6);
  }
  std::sort(after.begin(), after.end());
  auto pct = [&](double q) {
    return after.empty() ? 0.0 : after[std::min(after.size() - 1, static_cast<std::size_t>(q * after.size()))];
  };
  std::printf("reports=%ld\napplied=%zu\napplied_fraction=%.4f\ncommitted_twice=%lld\n", count, rows.size(),
              static_cast<double>(rows.size()) / count, twice);
  std::printf("stopped_s=%.3f\nrestarted_s=%.3f\n", (stopped - firstNs) / 1e9, (restarted - firstNs) / 1e9);
  if (lastHeldCommit > 0) {
    std::printf("held_applied_after_restart_s=%.3f\n", (lastHeldCommit - restarted) / 1e9);
  } else {
    std::printf("held_applied_after_restart_s=none\n");
  }
  std::printf("after_reports=%zu\nafter_p50_ms=%.3f\nafter_p99_ms=%.3f\npeak_rss_kib=%ld\n", after.size(), pct(0.5),
              pct(0.99), p1.hwmKiB);
}

// The service with its link up and nothing to do, once its start-up (which goes
// on for a moment after the subscription shows) is over.
void runIdle(const Args& a) {
  const int pid = static_cast<int>(a.num("pid", 0));
  const long seconds = a.num("seconds", 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(a.num("after_ms", 1000)));
  const auto threads0 = threadCpu(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto threads1 = threadCpu(pid);
  // The measured time is the divisor, not the requested one, since the sleep may overrun and the
  // snapshots take time too.
  const double elapsed = since(t0);
  std::printf("seconds=%.3f\nidle_us_per_s=%.1f\n", elapsed, totalCpu(threads0, threads1) * 1e6 / elapsed);
  printThreadCpu(threads0, threads1, elapsed, "s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: nats-api-e2e pgbench-scripts|mix|burst|rate|stop|idle|outage ...");
  const std::string cmd = argv[1];
  if (cmd == "pgbench-scripts") {
    if (argc < 3) die("usage: nats-api-e2e pgbench-scripts <dir> [pipeline]");
    e2e::Reports reports;
    e2e::writePgbenchScripts(reports, argv[2], argc > 3 && std::string(argv[3]) == "pipeline");
    return 0;
  }
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    auto eq = s.find('=');
    if (eq == std::string::npos) die("not key=value: " + s);
    a.kv[s.substr(0, eq)] = s.substr(eq + 1);
  }
  if (cmd == "mix") {
    runMix(a);
  } else if (cmd == "burst") {
    runBurst(a);
  } else if (cmd == "rate") {
    runRate(a);
  } else if (cmd == "stop") {
    runStop(a);
  } else if (cmd == "idle") {
    runIdle(a);
  } else if (cmd == "outage") {
    runOutage(a);
  } else {
    die("unknown phase " + cmd);
  }
  return 0;
}
