#pragma once
// A private PostgreSQL 15 server for integration tests: its own data directory in a
// temporary folder owned by user postgres, a free TCP port on 127.0.0.1 and a Unix
// socket directory. The test role logs in with a SCRAM-SHA-256 password over TCP and
// over the socket; the superuser "postgres" is trusted over the socket only (for
// setup and checks). Stopped by pid when destroyed. One thread at a time.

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
  std::string listenAddresses = "127.0.0.1";  // e.g. "127.0.0.1,127.0.0.2"
  std::string user = "natsapi";
  std::string password = "natsapi-test-pw";
  std::string database = "natsapi";
};

class PgServer {
 public:
  // initdb, start, create the test role and database. Throws std::runtime_error
  // (with the server log) on failure.
  explicit PgServer(PgServerOptions options = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& socketDir() const { return socketDir_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& database() const { return options_.database; }
  // Only with tls: the CA that signed the server certificate (SAN localhost, 127.0.0.1).
  const std::string& caFile() const { return certs_.caFile; }
  const std::string& logFile() const { return logFile_; }

  // Fast shutdown (SIGINT to the postmaster, by pid), bounded; then SIGQUIT/SIGKILL.
  void stop();
  // Starts again on the same port and data directory; waits until it accepts.
  void start();
  void restart() { stop(); start(); }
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
