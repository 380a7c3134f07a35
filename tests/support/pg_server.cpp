/*
 * Runs a throwaway PostgreSQL server through its own command-line programs: initdb or
 * pg_basebackup creates the data directory, text appended to postgresql.conf configures it, and a
 * postmaster child owned by the object serves it. Both constructors call prepare, create the
 * cluster, then call writeConfig and start, in that order, since each step uses paths or files
 * made before it. SQL runs through psql over the Unix socket as the superuser, whom pg_hba.conf
 * trusts there, so setup and checks need no password.
 */
#include "support/pg_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/net.h"

namespace testsupport {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// Doubles each single quote, so it's becomes 'it''s'. The same form serves SQL literals and
// postgresql.conf values.
std::string quoteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string quoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void appendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string firstOf(const std::string& list) { return list.substr(0, list.find(',')); }

}  // namespace

void PgServer::prepare() {
  port_ = options_.port != 0 ? options_.port : freePort();
  host_ = firstOf(options_.listenAddresses);
  dataDir_ = dir_.file("data");
  socketDir_ = dir_.file("sock");
  logFile_ = dir_.file("server.log");
  dir_.write("server.log", "");
  if (options_.tls) certs_ = makeTestCertificates(dir_, "pg", options_.certificateNames);
  std::filesystem::create_directories(socketDir_);
  // Comes last, so that the log, socket directory and certificates already exist when the folder
  // is handed to the user the server runs as.
  dir_.chownTo("postgres");
}

PgServer::PgServer(PgServerOptions options) : options_(std::move(options)) {
  prepare();
  SpawnOptions init;
  // -N skips syncing to disk. The trust rules that -A writes last only until writeConfig replaces
  // pg_hba.conf.
  init.argv = {kBin + "initdb", "-D", dataDir_, "-U", "postgres", "-A", "trust", "-E", "UTF8",
               "--locale=C", "-N"};
  init.runAsUser = "postgres";
  std::string out;
  if (runCommand(init, std::chrono::seconds(60), &out) != 0) throw std::runtime_error("initdb failed: " + out);
  writeConfig();
  start();

  // The role comes first because the next statement names it as owner. Both connect to the
  // postgres database, as the test database does not exist yet.
  sql("CREATE ROLE " + quoteIdent(options_.user) + " LOGIN PASSWORD " + quoteLiteral(options_.password),
      "postgres");
  sql("CREATE DATABASE " + quoteIdent(options_.database) + " OWNER " + quoteIdent(options_.user),
      "postgres");
}

PgServer::PgServer(StandbyTag, const PgServer& primary, PgServerOptions options) : options_(std::move(options)) {
  options_.user = primary.options_.user;
  options_.password = primary.options_.password;
  options_.database = primary.options_.database;
  // Must be set before prepare, which would otherwise claim a new port. With the primary's port,
  // the two servers need different listen addresses; their sockets do not clash, as each has its
  // own directory.
  if (options_.port == 0) options_.port = primary.port_;
  prepare();
  SpawnOptions copy;
  // -R writes the standby signal file and the connection settings, so start brings the copy up as
  // a standby that streams over the primary's socket. -c fast asks for an immediate checkpoint
  // instead of a spread-out one.
  copy.argv = {kBin + "pg_basebackup", "-D", dataDir_, "-R", "-X", "stream", "-c", "fast", "-h",
               primary.socketDir_, "-p", std::to_string(primary.port_), "-U", "postgres"};
  copy.runAsUser = "postgres";
  std::string out;
  if (runCommand(copy, std::chrono::seconds(60), &out) != 0) throw std::runtime_error("pg_basebackup failed: " + out);
  // The copied postgresql.conf is the primary's: later lines override its address,
  // socket directory and certificate.
  writeConfig();
  start();
}

std::unique_ptr<PgServer> PgServer::standbyOf(const PgServer& primary, PgServerOptions options, bool synchronous) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PgServer> standby(new PgServer(StandbyTag{}, primary, std::move(options)));
  if (synchronous) {
    // In the primary's postgresql.auto.conf, made after the copy: the standby,
    // once promoted, waits for no one.
    primary.sql("ALTER SYSTEM SET synchronous_standby_names = '*'");
    // postgresql.auto.conf is read after postgresql.conf, so this wins over the synchronous_commit
    // = off from writeConfig. Both settings take effect on a reload.
    primary.sql("ALTER SYSTEM SET synchronous_commit = 'on'");
    primary.sql("SELECT pg_reload_conf()");
  }
  // start has only waited for the standby to accept connections; replication may begin later. The
  // count covers all standbys of the primary and must be exactly 1.
  const std::string wanted = synchronous ? "sync_state = 'sync'" : "state = 'streaming'";
  const bool streaming = waitUntil(
      [&] { return primary.sql("SELECT count(*) FROM pg_stat_replication WHERE " + wanted) == "1"; },
      std::chrono::seconds(30));
  if (!streaming) throw std::runtime_error("the standby does not stream:\n" + readFile(standby->logFile_));
  return standby;
}

// When a constructor throws, this destructor does not run; the Process member's own destructor
// then ends the postmaster.
PgServer::~PgServer() {
  try {
    stop();
  } catch (...) {
  }
}

void PgServer::writeConfig() {
  // For a repeated setting PostgreSQL takes the last line, so this block beats the defaults above
  // it and extraConf, added at the end, beats this block. With synchronous_commit off, a commit
  // reported just before stopImmediately can be missing after the restart.
  std::string conf =
      "\n# test server\n"
      "listen_addresses = " + quoteLiteral(options_.listenAddresses) + "\n"
      "port = " + std::to_string(port_) + "\n"
      "unix_socket_directories = " + quoteLiteral(socketDir_) + "\n"
      "max_connections = 60\n"
      "shared_buffers = 16MB\n"
      "fsync = off\n"
      "synchronous_commit = off\n"
      "full_page_writes = off\n"
      "password_encryption = 'scram-sha-256'\n"
      "logging_collector = off\n"
      "log_min_messages = warning\n";
  if (options_.tls) {
    conf += "ssl = on\n"
            "ssl_cert_file = " + quoteLiteral(certs_.certFile) + "\n"
            "ssl_key_file = " + quoteLiteral(certs_.keyFile) + "\n";
  } else {
    // Written out because a standby's copied file may hold the primary's ssl = on.
    conf += "ssl = off\n";
  }
  for (const auto& line : options_.extraConf) conf += line + "\n";
  appendFile(dataDir_ + "/postgresql.conf", conf);

  // The superuser is trusted on the socket only; the test role always gives its password.
  std::ofstream hba(dataDir_ + "/pg_hba.conf", std::ios::trunc);
  // The first matching line decides, so the reject for postgres must stand before the general host
  // line. Replication has its own line because "all" in the database column does not match it;
  // pg_basebackup and the standby need it.
  hba << "local all postgres trust\n"
         "local replication postgres trust\n"
         "local all all scram-sha-256\n"
         "host all postgres 0.0.0.0/0 reject\n"
         "host all all 127.0.0.0/8 scram-sha-256\n";
  if (!hba) throw std::runtime_error("cannot write pg_hba.conf");
}

void PgServer::start() {
  if (running()) return;
  SpawnOptions opts;
  opts.argv = {kBin + "postgres", "-D", dataDir_};
  opts.runAsUser = "postgres";
  opts.stdoutPath = logFile_;
  opts.stderrPath = logFile_;
  postmaster_ = Process::spawn(opts);
  waitReady(std::chrono::seconds(30));
}

void PgServer::waitReady(std::chrono::milliseconds timeout) {
  // postmaster.pid's last line says "ready" (or "standby", in hot standby) once
  // connections are accepted.
  const std::string pidFile = dataDir_ + "/postmaster.pid";
  // A postmaster that died also ends the wait, so the failure shows at once and not after the full
  // timeout; the check below tells the two cases apart.
  bool ready = waitUntil(
      [&] {
        if (!postmaster_.running()) return true;
        std::string content = readFile(pidFile);
        return content.find("ready") != std::string::npos || content.find("standby") != std::string::npos;
      },
      timeout);
  if (!ready || !postmaster_.running()) {
    throw std::runtime_error("PostgreSQL did not start:\n" + readFile(logFile_));
  }
}

void PgServer::stop() {
  if (!postmaster_.running()) return;
  postmaster_.signal(SIGINT);  // fast shutdown: ends sessions, checkpoints
  if (!postmaster_.wait(std::chrono::seconds(15))) {
    postmaster_.signal(SIGQUIT);
    if (!postmaster_.wait(std::chrono::seconds(5))) postmaster_.signal(SIGKILL);
  }
  // Reaps the child if it was just killed and clears the pid, so that a later start finds nothing
  // running.
  postmaster_.stop();
}

void PgServer::stopImmediately() {
  if (!postmaster_.running()) return;
  postmaster_.signal(SIGQUIT);
  if (!postmaster_.wait(std::chrono::seconds(10))) postmaster_.signal(SIGKILL);
  postmaster_.stop();
}

void PgServer::promote() {
  SpawnOptions opts;
  // pg_ctl gives up after 30 seconds, before the 40 second limit of runCommand, so its own message
  // reaches the exception.
  opts.argv = {kBin + "pg_ctl", "promote", "-D", dataDir_, "-w", "-t", "30"};
  opts.runAsUser = "postgres";
  std::string out;
  if (runCommand(opts, std::chrono::seconds(40), &out) != 0) {
    throw std::runtime_error("pg_ctl promote failed: " + out + readFile(logFile_));
  }
}

void PgServer::addConfig(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  appendFile(dataDir_ + "/postgresql.conf", text);
}

bool PgServer::running() { return postmaster_.running(); }

int PgServer::trySql(const std::string& statement, std::string* output, const std::string& database) const {
  SpawnOptions opts;
  // -X ignores any psqlrc, and -q -A -t leave just the rows, so that a count prints as a bare "1".
  opts.argv = {kBin + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socketDir_, "-p",
               std::to_string(port_), "-U", "postgres", "-d",
               database.empty() ? options_.database : database, "-c", statement};
  opts.extraEnv = {"PGCONNECT_TIMEOUT=10"};
  return runCommand(opts, std::chrono::seconds(30), output);
}

// The returned Process owns the session: destroying it ends psql, so the caller must keep it as
// long as the transaction should stay open.
Process PgServer::startSql(const std::string& statement, const std::string& applicationName,
                           const std::string& outputPath) const {
  SpawnOptions opts;
  opts.argv = {kBin + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socketDir_, "-p",
               std::to_string(port_), "-U", "postgres", "-d", options_.database, "-c", statement};
  opts.extraEnv = {"PGCONNECT_TIMEOUT=10", "PGAPPNAME=" + applicationName};
  opts.stdoutPath = outputPath;
  opts.stderrPath = outputPath;
  return Process::spawn(opts);
}

// Strips every trailing newline, so a single empty value and no rows at all both give "".
std::string PgServer::sql(const std::string& statement, const std::string& database) const {
  std::string out;
  if (trySql(statement, &out, database) != 0) {
    throw std::runtime_error("psql failed for <" + statement + ">: " + out);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int PgServer::backendCount() const {
  return std::stoi(sql("SELECT count(*) FROM pg_stat_activity WHERE usename = " + quoteLiteral(options_.user)));
}

}  // namespace testsupport
