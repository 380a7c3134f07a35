#pragma once
// A private PostgreSQL 15 server for integration tests: its own data directory in a
// temporary folder owned by user postgres, a free TCP port on 127.0.0.1 and a Unix
// socket directory. The test role logs in with a SCRAM-SHA-256 password over TCP and
// over the socket; the superuser "postgres" is trusted over the socket only (for
// setup and checks). Stopped by pid when destroyed. One thread at a time.
//
// standbyOf makes a streaming hot standby of a running server, for failover tests:
// the two may share the port on different loopback addresses.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace testsupport {

struct PgServerOptions {
  bool tls = false;                       // ssl=on with makeTestCertificates' server certificate
  std::vector<std::string> extraConf;     // extra postgresql.conf lines, e.g. "log_connections=on"
  std::string listenAddresses = "127.0.0.1";  // e.g. "127.0.0.1,127.0.0.2"; host() is the first
  int port = 0;                               // 0: a free port of its own
  std::string certificateNames = kDefaultCertificateNames;  // with tls: the certificate's subjectAltName
  std::string user = "natsapi";
  std::string password = "natsapi-test-pw";
  std::string database = "natsapi";
};

class PgServer {
 public:
  // initdb, start, create the test role and database. Throws std::runtime_error
  // (with the server log) on failure.
  explicit PgServer(PgServerOptions options = {});
  // A hot standby of `primary`, copied by pg_basebackup -R and streaming from it over
  // its socket, started and waited for until it streams. Addresses, port (default:
  // the primary's), TLS and extra lines come from `options`; role, password and
  // database are the primary's. synchronous: the primary then waits at every commit
  // until the standby has the commit (synchronous_standby_names, synchronous_commit).
  // Throws like the constructor.
  static std::unique_ptr<PgServer> standbyOf(const PgServer& primary, PgServerOptions options, bool synchronous);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1" by default
  int port() const { return port_; }
  const std::string& socketDir() const { return socketDir_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& database() const { return options_.database; }
  // Only with tls: the CA that signed the server certificate (certificateNames).
  const std::string& caFile() const { return certs_.caFile; }
  const std::string& logFile() const { return logFile_; }

  // Fast shutdown (SIGINT to the postmaster, by pid), bounded; then SIGQUIT/SIGKILL.
  void stop();
  // Starts again on the same port and data directory; waits until it accepts.
  void start();
  void restart() { stop(); start(); }
  // Immediate shutdown (SIGQUIT): sessions are cut, no checkpoint; the next start
  // recovers from the log. Bounded; then SIGKILL.
  void stopImmediately();
  // Ends recovery of a standby (pg_ctl promote) and waits until it takes writes.
  void promote();
  // Lines appended to postgresql.conf, read at the next start or configuration reload.
  void addConfig(const std::vector<std::string>& lines);
  bool running();
  pid_t pid() const { return postmaster_.pid(); }

  // Runs SQL as superuser through psql over the socket, in the test database
  // unless `database` is given. Returns the rows unaligned, fields split by '|',
  // one row per line, without the trailing newline. Throws on failure.
  std::string sql(const std::string& statement, const std::string& database = "") const;
  // Like sql(), but returns the psql exit code and puts the output in `output`.
  int trySql(const std::string& statement, std::string* output, const std::string& database = "") const;
  // Starts psql on `statement` as superuser without waiting for it, for a
  // session the test keeps open (a transaction holding a lock); it shows in
  // pg_stat_activity as `applicationName`. Output goes to `outputPath`.
  Process startSql(const std::string& statement, const std::string& applicationName,
                   const std::string& outputPath) const;

  // Number of backends of the test role (pg_stat_activity).
  int backendCount() const;

 private:
  struct StandbyTag {};
  PgServer(StandbyTag, const PgServer& primary, PgServerOptions options);
  void prepare();  // port, folders, certificate
  void writeConfig();
  void waitReady(std::chrono::milliseconds timeout);

  PgServerOptions options_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dataDir_;
  std::string socketDir_;
  std::string logFile_;
  TestCertificates certs_;
  Process postmaster_;
};

}  // namespace testsupport
