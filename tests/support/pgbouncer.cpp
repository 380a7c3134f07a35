/*
 * Puts a pgbouncer process in front of a PgServer: the constructor writes its configuration and
 * user list into a temporary folder, spawns it and polls its port. The server's address and port
 * are copied into the configuration once, so the PgServer has to keep them while this object is in
 * use.
 */
#include "support/pgbouncer.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/net.h"

namespace testsupport {

PgBouncer::PgBouncer(const PgServer& server, PgBouncerOptions options) : port_(freePort()) {
  logFile_ = dir_.file("pgbouncer.log");
  std::ostringstream ini;
  // With no minimum and no reserve, serverPoolSize is the whole pool: at 2, a third simultaneous
  // transaction waits for a connection.
  ini << "[databases]\n"
      << server.database() << " = host=" << server.host() << " port=" << server.port()
      << " dbname=" << server.database() << "\n"
      << "[pgbouncer]\n"
      << "listen_addr = " << host_ << "\n"
      << "listen_port = " << port_ << "\n"
      << "unix_socket_dir =\n"
      << "auth_type = scram-sha-256\n"
      << "auth_file = " << dir_.file("userlist.txt") << "\n"
      << "pool_mode = transaction\n"
      << "default_pool_size = " << options.serverPoolSize << "\n"
      << "min_pool_size = 0\n"
      << "reserve_pool_size = 0\n"
      << "max_client_conn = " << options.maxClientConnections << "\n"
      << "logfile = " << logFile_ << "\n"
      << "pidfile = " << dir_.file("pgbouncer.pid") << "\n";
  dir_.write("pgbouncer.ini", ini.str());
  // A plain-text password lets pgbouncer answer both the client's and the
  // server's SCRAM exchange.
  dir_.write("userlist.txt", "\"" + server.user() + "\" \"" + server.password() + "\"\n");
  dir_.chownTo("postgres");

  SpawnOptions spawn;
  spawn.argv = {"/usr/sbin/pgbouncer", dir_.file("pgbouncer.ini")};
  spawn.runAsUser = "postgres";
  spawn.stdoutPath = dir_.file("stdout.log");
  spawn.stderrPath = dir_.file("stdout.log");
  process_ = Process::spawn(spawn);
  // An open port is not enough: the process itself must still be alive.
  if (!waitForPort(port_, std::chrono::seconds(10)) || !process_.running()) {
    // Read before the throw, because the temporary folder goes away with this object.
    const std::string log = logText() + readFile(dir_.file("stdout.log"));
    process_.stop();
    throw std::runtime_error("pgbouncer did not come up:\n" + log);
  }
}

PgBouncer::~PgBouncer() { process_.stop(); }

std::string PgBouncer::logText() const { return readFile(logFile_); }

}  // namespace testsupport
