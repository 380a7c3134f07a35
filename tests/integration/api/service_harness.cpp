/*
 * Constructing a harness starts PostgreSQL, prepares the table and starts the NATS server, but not
 * the service: that takes spawnService() or startService(), which also waits until a probe message
 * has changed its row. Tests then send through publisher(), whose connection opens on first use,
 * and observe the effect by polling the table or the log file. Nothing here sees inside the
 * service process, so every wait is a bounded poll. runService() stands apart from the harness and
 * runs the binary once to its end.
 */
#include "service_harness.h"

#include <nats/nats.h>

#include <stdexcept>

#include "support/net.h"

namespace e2e {

namespace {

// Turns a client status into an exception, so the methods of Publisher need no return codes.
void check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

std::string sqlQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Doubles each single quote, as SQL literals require: O'Neil becomes 'O''Neil'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

Publisher::Publisher(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& caFile) {
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "natsOptions_Create");
  // Each step runs only if the ones before succeeded, and s keeps the first error. The check waits
  // until opts has been destroyed, since throwing earlier would leak it.
  natsStatus s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK && !caFile.empty()) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !caFile.empty()) s = natsOptions_LoadCATrustedCertificates(opts, caFile.c_str());
  if (s == NATS_OK) s = natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
  if (s == NATS_OK) s = natsConnection_Connect(&conn_, opts);
  natsOptions_Destroy(opts);
  check(s, "natsConnection_Connect");
}

Publisher::~Publisher() {
  if (conn_ != nullptr) natsConnection_Destroy(conn_);
}

void Publisher::publish(const std::string& subject, const std::string& label, const std::string& payload) {
  // The length is passed explicitly, so a binary payload may contain zero bytes.
  const int size = static_cast<int>(payload.size());
  // The C client refuses an empty reply subject; a message without one is what it means.
  check(label.empty() ? natsConnection_Publish(conn_, subject.c_str(), payload.data(), size)
                      : natsConnection_PublishRequest(conn_, subject.c_str(), label.c_str(), payload.data(), size),
        "publish");
}

// Waits up to 5 seconds for the server's answer, which shows that it has taken in what was
// published before. It says nothing about whether the service has handled it.
void Publisher::flush() { check(natsConnection_FlushTimeout(conn_, 5000), "flush"); }

std::string serviceBinary() { return NATSAPI_SERVICE_BINARY; }

ServiceHarness::ServiceHarness(ServiceOptions options) : options_(std::move(options)) {
  pg_ = std::make_unique<testsupport::PgServer>();
  std::string schema = options_.schema ? *options_.schema
                                       : testsupport::readFile(std::string(NATSAPI_SOURCE_DIR) + "/sql/agents_agent.sql");
  pg_->sql(schema);
  // The service logs in as this user, see defaultConfigJson(). A replacement schema must therefore
  // also create agents_agent, or this statement fails.
  pg_->sql("GRANT ALL ON agents_agent TO " + pg_->user());
  for (const auto& agent : options_.agents) {
    pg_->sql("INSERT INTO agents_agent (agent_id) VALUES (" + sqlQuote(agent) + ")");
  }
  testsupport::NatsServerOptions natsOptions = options_.nats;
  // Credentials are filled in only if the test gave neither a user nor an authorization block. The
  // change is made on a copy, and options_.nats stays as the test set it.
  if (natsOptions.user.empty() && natsOptions.authorization.empty()) {
    natsOptions.user = kNatsUser;
    natsOptions.password = kNatsKey;
  }
  nats_ = std::make_unique<testsupport::NatsServer>(natsOptions);
  logPath_ = dir_.file("service.log");
}

ServiceHarness::~ServiceHarness() {
  // The service is stopped here while both servers still run. They go down afterwards, when the
  // members are destroyed.
  publisher_.reset();
  service_.stop();
}

std::string ServiceHarness::defaultConfigJson() const {
  const std::string natsUrl = options_.natsUrl ? options_.natsUrl(*nats_) : nats_->url();
  // Values are inserted without JSON escaping, so they must not contain quotes or backslashes. The
  // port is written as a number because the service refuses a quoted one.
  return "{\"key\": \"" + std::string(kNatsKey) + "\", \"natsurl\": \"" + natsUrl +
         "\", \"user\": \"" + pg_->user() + "\", \"pass\": \"" + pg_->password() + "\", \"host\": \"" +
         pg_->host() + "\", \"port\": " + std::to_string(pg_->port()) + ", \"dbname\": \"" +
         pg_->database() + "\", \"sslmode\": \"disable\"" +
         (options_.extraConfig.empty() ? "" : ", " + options_.extraConfig) + "}";
}

std::string ServiceHarness::writeConfig(const std::string& name, const std::string& json) const {
  return dir_.write(name, json);
}

void ServiceHarness::spawnService() {
  std::string config = writeConfig("nats-api.conf", defaultConfigJson());
  testsupport::SpawnOptions spawn;
  spawn.argv = {serviceBinary(), "-config", config, "-log", options_.logLevel};
  // Read at each spawn, so addServiceEnv() affects only a process started after it.
  spawn.extraEnv = options_.serviceEnv;
  spawn.stderrPath = logPath_;
  spawn.stdoutPath = logPath_;
  service_ = testsupport::Process::spawn(spawn);
}

void ServiceHarness::startService() {
  spawnService();

  // Ready once a check-in of a probe agent reaches its row: the subscription is
  // live and the database pool works.
  pg_->sql("INSERT INTO agents_agent (agent_id) VALUES ('readiness-probe') ON CONFLICT DO NOTHING");
  // A MessagePack map with one pair, where each string header is 0xa0 plus the length: 8 for
  // agent_id, 15 for readiness-probe. The literals are split because a hex escape takes in all hex
  // digits that follow, and "\xa8" joined to "agent_id" would swallow the "a".
  const std::string probe = std::string("\x81\xa8" "agent_id" "\xaf" "readiness-probe");
  bool ready = testsupport::waitUntil(
      [&] {
        // A dead process ends the wait at once instead of after 20 seconds. The check below tells
        // this case from success.
        if (!service_.running()) return true;
        // Sent again in each round, because NATS drops a message that has no subscriber yet.
        publisher().publish("probe", "agent-hello", probe);
        publisher().flush();
        return pg_->sql("SELECT count(*) FROM agents_agent WHERE agent_id = 'readiness-probe' AND "
                        "last_seen IS NOT NULL") == "1";
      },
      std::chrono::seconds(20));
  if (!ready || !service_.running()) throw std::runtime_error("service did not come up: " + serviceLog());
}

std::string ServiceHarness::serviceLog() const { return testsupport::readFile(logPath_); }

Publisher& ServiceHarness::publisher() {
  // Connecting on first use lets a test stop or reconfigure the server beforehand. The same
  // connection then serves all later calls.
  if (!publisher_) {
    const auto& certs = nats_->certificates();
    const std::string url = options_.publisherUrl ? options_.publisherUrl(*nats_)
                            : options_.nats.tls   ? nats_->tlsUrl()
                                                  : nats_->url();
    publisher_ = std::make_unique<Publisher>(url, kNatsUser, kNatsKey, options_.nats.tls && certs ? certs->caFile : "");
  }
  return *publisher_;
}

std::string ServiceHarness::waitForSql(const std::string& query, const std::string& expected,
                                       std::chrono::milliseconds timeout) {
  std::string last;
  testsupport::waitUntil(
      [&] {
        last = pg_->sql(query);
        return last == expected;
      },
      timeout);
  return last;
}

bool ServiceHarness::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  // Searches the whole log each time, so text written before the call counts as well.
  return testsupport::waitUntil([&] { return serviceLog().find(text) != std::string::npos; }, timeout);
}

RunResult runService(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  testsupport::TempDir dir;
  testsupport::SpawnOptions spawn;
  spawn.argv = {serviceBinary()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.stdoutPath = dir.file("out");
  spawn.stderrPath = dir.file("err");
  testsupport::Process p = testsupport::Process::spawn(spawn);
  RunResult r;
  // On timeout exitCode keeps its -1, which matches no status a test expects.
  if (auto status = p.wait(timeout)) r.exitCode = testsupport::exitCode(*status);
  // Ends a process that overran its time before the output is read, and before dir is removed with
  // the files in it.
  p.stop();
  r.out = testsupport::readFile(dir.file("out"));
  r.err = testsupport::readFile(dir.file("err"));
  return r;
}

void countRowUpdates(ServiceHarness& harness) {
  // nextval() is not undone by a rollback, so the count includes rolled back updates. It goes by
  // row: one UPDATE of three rows adds 3. SECURITY DEFINER lets the trigger use the sequence
  // although the service's user was granted only the table. Call this once per harness, as a
  // second CREATE SEQUENCE would fail.
  harness.pg().sql(
      "CREATE SEQUENCE applied_updates; "
      "CREATE FUNCTION count_update() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
      "$$ BEGIN PERFORM nextval('applied_updates'); RETURN NEW; END $$; "
      "CREATE TRIGGER count_update AFTER UPDATE ON agents_agent FOR EACH ROW "
      "WHEN (NEW.agent_id <> 'readiness-probe') EXECUTE FUNCTION count_update()");
}

long rowUpdates(ServiceHarness& harness) {
  // A fresh sequence already shows last_value 1 with is_called false, the same number as after the
  // first update, so is_called decides between 0 and 1.
  return std::stol(harness.pg().sql("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM applied_updates"));
}

}  // namespace e2e
