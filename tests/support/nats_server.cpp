/*
 * Runs nats-server as a child process and learns its state from outside: by connecting to its
 * ports, reading its log and /proc, and asking its HTTP monitoring port. The constructor settles
 * ports, certificates and file paths in options_, then calls start(), which renders the
 * configuration from them and waits for the listeners. Because options_ keeps the chosen ports, a
 * stop() followed by start() comes back at the same addresses. The cluster functions build several
 * such servers, each told the others' route ports, and return once every node reports enough
 * routes.
 */
#include "support/nats_server.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/http_client.h"
#include "support/net.h"

namespace testsupport {

namespace {

// Also bounds the waits in pause() and reload().
constexpr auto kStartTimeout = std::chrono::seconds(15);
const char* const kServerBinary = "/usr/sbin/nats-server";

// A double-quoted string in the server's configuration syntax.
std::string quoted(const std::string& s) {
  // Backslash and double quote get a backslash in front, so a"b is written as "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string hostPort(int port) { return "127.0.0.1:" + std::to_string(port); }

std::size_t countOccurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

NatsServer::NatsServer(NatsServerOptions options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = freePort();
  if (options_.websocket && options_.wsPort == 0) options_.wsPort = freePort();
  if (options_.cluster && options_.clusterPort == 0) options_.clusterPort = freePort();
  // Must come before the monitoring port is chosen on the next line: waitForRoutes can only see
  // routes through that port.
  if (options_.cluster) options_.monitoring = true;
  if (options_.monitoring && options_.monitorPort == 0) options_.monitorPort = freePort();
  // configText() dereferences the certificates for either kind of TLS, so they have to exist
  // before start(). Ones passed in by the caller are kept.
  if ((options_.tls || (options_.websocket && options_.websocketTls)) && !options_.certificates) {
    options_.certificates = makeTestCertificates(dir_, "nats");
  }
  configPath_ = dir_.file("nats-server.conf");
  logPath_ = dir_.file("nats-server.log");
  start();
}

NatsServer::~NatsServer() { stop(); }

std::string NatsServer::configText() const {
  const auto& o = options_;
  std::ostringstream c;
  c << "listen: " << quoted(hostPort(o.port)) << "\n";
  if (!o.serverName.empty()) c << "server_name: " << quoted(o.serverName) << "\n";
  c << "log_file: " << quoted(logPath_) << "\n";
  c << "logtime: true\n";
  if (o.debug) c << "debug: true\ntrace: true\n";
  if (!o.authorization.empty()) {
    c << "authorization {\n" << o.authorization << "\n}\n";
  } else if (!o.user.empty() && !o.password.empty()) {
    c << "authorization {\n  user: " << quoted(o.user) << "\n  password: " << quoted(o.password) << "\n}\n";
  }
  if (o.tls) {
    c << "tls {\n  cert_file: " << quoted(o.certificates->certFile) << "\n  key_file: "
      << quoted(o.certificates->keyFile) << "\n  ca_file: " << quoted(o.certificates->caFile)
      << "\n  verify: false\n  timeout: 2\n}\n";
  }
  if (o.websocket) {
    c << "websocket {\n  host: \"127.0.0.1\"\n  port: " << o.wsPort << "\n";
    if (o.websocketTls) {
      c << "  tls {\n    cert_file: " << quoted(o.certificates->certFile) << "\n    key_file: "
        << quoted(o.certificates->keyFile) << "\n  }\n";
    } else {
      // The server does not accept a websocket block that has neither a tls section nor no_tls.
      c << "  no_tls: true\n";
    }
    c << "}\n";
  }
  if (o.cluster) {
    c << "cluster {\n  name: " << quoted(o.clusterName) << "\n  listen: " << quoted(hostPort(o.clusterPort))
      << "\n";
    if (!o.routes.empty()) {
      c << "  routes: [\n";
      for (int r : o.routes) c << "    " << quoted("nats-route://" + hostPort(r)) << "\n";
      c << "  ]\n";
    }
    c << "}\n";
  }
  if (o.monitoring) c << "http: " << quoted(hostPort(o.monitorPort)) << "\n";
  if (!o.extraConfig.empty()) c << o.extraConfig << "\n";
  return c.str();
}

void NatsServer::writeConfig() {
  std::ofstream out(configPath_, std::ios::trunc);
  out << configText();
  if (!out) throw std::runtime_error("cannot write " + configPath_);
}

void NatsServer::start() {
  if (running()) return;
  writeConfig();
  SpawnOptions spawn;
  spawn.argv = {kServerBinary, "-c", configPath_};
  // Start-up errors (a bad configuration) come out before the log file is opened.
  spawn.stdoutPath = dir_.file("nats-server.out");
  spawn.stderrPath = dir_.file("nats-server.out");
  process_ = Process::spawn(spawn);
  // A new process is never stopped, whatever state the previous one was left in.
  paused_ = false;

  std::vector<int> ports{options_.port};
  if (options_.websocket) ports.push_back(options_.wsPort);
  if (options_.cluster) ports.push_back(options_.clusterPort);
  if (options_.monitoring) ports.push_back(options_.monitorPort);
  bool died = false;
  bool up = waitUntil(
      [&] {
        if (!process_.running()) {
          // Returning true ends the wait at once instead of using up the timeout on a dead
          // process. It also makes `up` true, so `died` has to be looked at separately below.
          died = true;
          return true;
        }
        for (int p : ports) {
          // A single probe without waiting; waitUntil does the repeating. All ports must accept
          // within the same round.
          if (!waitForPort(p, std::chrono::milliseconds(0))) return false;
        }
        return true;
      },
      kStartTimeout);
  if (died || !up) {
    // The log is captured before the server is stopped. The stop is needed here because
    // ~NatsServer does not run when this exception leaves the constructor.
    std::string log = logText();
    stop();
    throw std::runtime_error(std::string("nats-server ") + (died ? "exited" : "did not listen in time") +
                             "; config:\n" + configText() + "\nlog:\n" + log);
  }
}

void NatsServer::stop(std::chrono::milliseconds grace) {
  // A stopped process does not act on SIGTERM until it continues.
  if (paused_) resume();
  process_.stop(grace);
}

bool NatsServer::running() { return process_.running(); }

// True once every thread of the process has taken the stop: kill() returns
// before that, and a thread still running could yet answer a client.
static bool allThreadsStopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised command name, which may contain blanks.
    auto close = line.rfind(')');
    // In "123 (nats-server) T 1" the last ')' is at 16 and the state at 18. A thread that ended
    // meanwhile gives an empty line and counts as not stopped; the caller then looks again.
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    // 'T' is stopped by a signal, 't' stopped by a tracer.
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // Having seen no thread at all, as when the directory cannot be opened, is not taken for a stop.
  return any && !ec;
}

void NatsServer::pause() {
  if (!running() || paused_) return;
  process_.signal(SIGSTOP);
  // Set before the wait, so that if it times out and throws, stop() still sends SIGCONT first.
  paused_ = true;
  if (!waitUntil([&] { return allThreadsStopped(process_.pid()); }, kStartTimeout)) {
    throw std::runtime_error("nats-server did not stop on SIGSTOP");
  }
}

void NatsServer::resume() {
  if (!paused_) return;
  process_.signal(SIGCONT);
  paused_ = false;
}

void NatsServer::reload(NatsServerOptions options) {
  // The callers already hold the addresses, so ports and the monitoring switch carry over, as do
  // certificates when none are given. Every other setting comes from the argument, and one left at
  // its default goes back to that default.
  options.port = options_.port;
  options.wsPort = options_.wsPort;
  options.clusterPort = options_.clusterPort;
  options.monitorPort = options_.monitorPort;
  options.monitoring = options_.monitoring;
  if (!options.certificates) options.certificates = options_.certificates;
  options_ = std::move(options);
  writeConfig();
  const std::string marker = "Reloaded server configuration";
  // Counted before the signal, since the log may hold earlier reloads: with one already logged,
  // the wait is for a second. Counting after SIGHUP could include the new line and then wait for
  // one that never comes.
  std::size_t before = countOccurrences(logText(), marker);
  process_.signal(SIGHUP);
  if (!waitUntil([&] { return countOccurrences(logText(), marker) > before; }, kStartTimeout)) {
    throw std::runtime_error("nats-server did not reload; log:\n" + logText());
  }
}

std::string NatsServer::url() const { return "nats://" + hostPort(options_.port); }

std::string NatsServer::tlsUrl() const { return "tls://" + hostPort(options_.port); }

std::string NatsServer::wsUrl() const {
  return std::string(options_.websocketTls ? "wss://" : "ws://") + hostPort(options_.wsPort);
}

namespace {

// The sum of the numbers after each "key": in a monitoring reply, or -1 when
// there is no reply.
int monitoredSum(int port, const std::string& path, const std::string& key) {
  // The reply is scanned as text, not parsed. Two connections with "subscriptions": 3 and
  // "subscriptions": 2 give 5, and a reply without the key gives 0, not -1. The quotes and colon
  // in the needle keep longer key names from matching.
  const HttpReply reply = httpGet(port, path, std::chrono::milliseconds(1000));
  if (reply.status != 200 || !reply.body.starts_with('{')) return -1;
  const std::string& body = reply.body;
  const std::string needle = "\"" + key + "\":";
  int sum = 0;
  for (auto pos = body.find(needle); pos != std::string::npos; pos = body.find(needle, pos + 1)) {
    std::size_t at = pos + needle.size();
    while (at < body.size() && body[at] == ' ') ++at;
    int n = 0;
    auto [end, ec] = std::from_chars(body.data() + at, body.data() + body.size(), n);
    // One value that is not an integer voids the whole sum, rather than returning a total that is
    // too low.
    if (ec != std::errc()) return -1;
    sum += n;
  }
  return sum;
}

}  // namespace

bool NatsServer::waitForRoutes(int count, std::chrono::milliseconds timeout) const {
  if (!options_.monitoring) return false;
  // While the endpoint does not answer, the sum is -1, which is below any count of zero or more,
  // so the wait goes on.
  return waitUntil([&] { return monitoredSum(options_.monitorPort, "/routez", "num_routes") >= count; }, timeout);
}

int NatsServer::subscriptionCount() const {
  if (!options_.monitoring) return -1;
  return monitoredSum(options_.monitorPort, "/connz", "subscriptions");
}

std::string NatsServer::monitor(const std::string& path) const {
  if (!options_.monitoring) return {};
  const HttpReply reply = httpGet(options_.monitorPort, path, std::chrono::milliseconds(2000));
  return reply.status == 200 ? reply.body : std::string();
}

std::string NatsServer::logText() const {
  std::string text;
  std::ifstream early(dir_.file("nats-server.out"));
  // Start-up output comes first, then the log proper. A file that does not exist yet is skipped,
  // so this works even if the server died early.
  if (early) text.append(std::istreambuf_iterator<char>(early), {});
  std::ifstream log(logPath_);
  if (log) text.append(std::istreambuf_iterator<char>(log), {});
  return text;
}

namespace {

std::vector<std::unique_ptr<NatsServer>> startCluster(int nodes, const NatsServerOptions& base,
                                                      const std::vector<TestCertificates>& certificates) {
  std::vector<int> clusterPorts;
  // All route ports are picked before any node starts, because each node's configuration names the
  // ports of the others.
  for (int i = 0; i < nodes; ++i) clusterPorts.push_back(freePort());
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (int i = 0; i < nodes; ++i) {
    NatsServerOptions o = base;
    // Zeroed so that each node picks free ports of its own; fixed ports in the base options would
    // collide between nodes.
    o.port = 0;
    o.wsPort = 0;
    o.monitorPort = 0;
    o.cluster = true;
    o.clusterPort = clusterPorts[static_cast<std::size_t>(i)];
    o.routes.clear();
    for (int j = 0; j < nodes; ++j) {
      if (j != i) o.routes.push_back(clusterPorts[static_cast<std::size_t>(j)]);
    }
    // Names must differ within a cluster: an empty base name gives n1, n2 and so on, while "hub"
    // gives hub-1, hub-2.
    if (o.serverName.empty()) o.serverName = "n" + std::to_string(i + 1);
    else o.serverName += "-" + std::to_string(i + 1);
    if (!certificates.empty()) {
      o.tls = true;
      o.certificates = certificates[static_cast<std::size_t>(i)];
    }
    servers.push_back(std::make_unique<NatsServer>(std::move(o)));
  }
  // Only now, with all nodes started, can the routes be complete: in a cluster of three, each must
  // report at least two. If one does not, the exception destroys the vector and so stops every
  // server.
  for (auto& s : servers) {
    if (!s->waitForRoutes(nodes - 1, std::chrono::seconds(15))) {
      throw std::runtime_error("nats cluster did not form; log:\n" + s->logText());
    }
  }
  return servers;
}

}  // namespace

std::vector<std::unique_ptr<NatsServer>> startNatsCluster(int nodes, NatsServerOptions base) {
  return startCluster(nodes, base, {});
}

std::vector<std::unique_ptr<NatsServer>> startNatsTlsCluster(const std::vector<TestCertificates>& certificates,
                                                             NatsServerOptions base) {
  // The number of certificates sets the number of nodes.
  return startCluster(static_cast<int>(certificates.size()), base, certificates);
}

}  // namespace testsupport
