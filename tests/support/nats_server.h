#pragma once
// A real nats-server (/usr/sbin/nats-server) for integration tests, started from a
// generated configuration file in its own temporary directory, listening on
// 127.0.0.1 only. Stopped by its pid (never by name) in stop() and the destructor.
// One thread at a time per object.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace testsupport {

struct NatsServerOptions {
  // 0: a free port is picked once, at construction, and kept across restarts.
  int port = 0;

  // Both non-empty: `authorization { user: ..., password: ... }`.
  std::string user;
  std::string password;
  // Raw body of the authorization block (users, permissions, timeout, ...); when
  // non-empty it replaces user/password. Written as `authorization { <this> }`.
  std::string authorization;

  // TLS on the client port (`tls { ... verify: false }`); the server still sends
  // INFO in the clear first. Certificates are made in the server's directory
  // unless given here.
  bool tls = false;
  std::optional<TestCertificates> certificates;

  // A WebSocket listener (`websocket { port: ..., no_tls: true }`), or with TLS
  // from the same certificates when websocketTls is set.
  bool websocket = false;
  bool websocketTls = false;
  int wsPort = 0;

  // A cluster listener; routes are the cluster ports of the other nodes.
  bool cluster = false;
  int clusterPort = 0;
  std::string clusterName = "test-cluster";
  std::vector<int> routes;

  // The HTTP monitoring port (needed by waitForRoutes); on by default with a cluster.
  bool monitoring = false;
  int monitorPort = 0;

  std::string serverName;  // empty: nats-server picks one
  bool debug = false;      // debug and trace lines in the log
  std::string extraConfig; // appended verbatim to the configuration file
};

class NatsServer {
 public:
  // Writes the configuration, starts the server and waits (bounded) until its
  // listeners accept connections. Throws std::runtime_error, with the server's
  // log, when it does not come up.
  explicit NatsServer(NatsServerOptions options = {});
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Starts again on the same ports after stop() (no-op while running). Throws as
  // the constructor does.
  void start();
  // SIGTERM, then SIGKILL after `grace`; by pid. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  bool running();
  pid_t pid() const { return process_.pid(); }

  // SIGSTOP / SIGCONT: the listeners stay open but nothing is answered.
  void pause();
  void resume();

  // Rewrites the configuration from `options` (ports are kept) and sends SIGHUP;
  // waits (bounded) until the server logs that it reloaded. Throws on time-out.
  void reload(NatsServerOptions options);

  int port() const { return options_.port; }
  int wsPort() const { return options_.wsPort; }
  int clusterPort() const { return options_.clusterPort; }
  int monitorPort() const { return options_.monitorPort; }
  // The body of a GET on the monitoring port (e.g. "/connz"); empty on failure.
  // Needs monitoring.
  std::string monitor(const std::string& path) const;
  // "nats://127.0.0.1:<port>" (the plain scheme even with TLS: the server asks
  // for TLS in its greeting).
  std::string url() const;
  // "tls://127.0.0.1:<port>".
  std::string tlsUrl() const;
  // "ws://127.0.0.1:<wsPort>" or "wss://..." when websocketTls.
  std::string wsUrl() const;

  // The certificates in use (tls or websocketTls), else nullopt.
  const std::optional<TestCertificates>& certificates() const { return options_.certificates; }
  const NatsServerOptions& options() const { return options_; }

  // Waits until the monitoring endpoint reports at least `count` routes.
  bool waitForRoutes(int count, std::chrono::milliseconds timeout) const;
  // Subscriptions of the clients connected (monitoring /connz), or -1 when it cannot tell.
  int subscriptionCount() const;

  const std::string& configPath() const { return configPath_; }
  const std::string& logPath() const { return logPath_; }
  // The whole log so far (all runs of this object), for test diagnostics.
  std::string logText() const;

 private:
  void writeConfig();
  std::string configText() const;

  TempDir dir_;
  NatsServerOptions options_;
  std::string configPath_;
  std::string logPath_;
  Process process_;
  bool paused_ = false;
};

// Starts `nodes` servers (same base options) routed to each other as one cluster;
// waits until each sees all the others. Throws on failure.
std::vector<std::unique_ptr<NatsServer>> startNatsCluster(int nodes, NatsServerOptions base = {});

// The same with TLS on the client ports, node i serving certificates[i] (one
// node per entry; issue them from one TestCa). Routes stay in the clear.
std::vector<std::unique_ptr<NatsServer>> startNatsTlsCluster(const std::vector<TestCertificates>& certificates,
                                                             NatsServerOptions base = {});

}  // namespace testsupport
