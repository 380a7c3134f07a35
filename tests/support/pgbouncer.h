#pragma once
// A pgbouncer (/usr/sbin/pgbouncer) in front of a test PostgreSQL, in
// transaction pooling mode: a server connection is lent to a client for one
// transaction only, so a client's consecutive statements may run on different
// server connections. Listens on a free 127.0.0.1 port; clients log in with the
// PostgreSQL test role's name and password, and pgbouncer logs in to the server
// with the same. Runs as user postgres (it refuses root). Stopped by pid when
// destroyed. One thread at a time.

#include <string>

#include "support/pg_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testsupport {

struct PgBouncerOptions {
  int serverPoolSize = 2;  // server connections per database and user
  int maxClientConnections = 100;
};

class PgBouncer {
 public:
  // Writes the configuration, starts pgbouncer and waits (bounded) until it
  // accepts connections. Throws std::runtime_error, with its log, on failure.
  PgBouncer(const PgServer& server, PgBouncerOptions options = {});
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  std::string logText() const;

 private:
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string logFile_;
  Process process_;
};

}  // namespace testsupport
