// The binary's command line, exit statuses and start-up failures.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "payload.h"
#include "service_harness.h"
#include "support/net.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Follows "Usage of " and the path of the binary, which is known only at run time. The comparison
// is exact, including the tabs.
const std::string kUsageTail =
    ":\n"
    "  -config string\n"
    "    \tPath to config file\n"
    "  -log string\n"
    "    \tThe log level (default \"INFO\")\n"
    "  -version\n"
    "    \tPrints version\n";

// Pins the split between streams and statuses: the version goes to standard output with 0,
// requested help to standard error with 0, and a bad option to standard error with 2, its
// complaint printed before the usage text.
TEST(CommandLine, VersionHelpAndOptionErrorsEndWithTheirStatuses) {
  const std::string usage = "Usage of " + serviceBinary() + kUsageTail;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // -version wins over other options, so the nonexistent configuration path is never a problem. As
  // a boolean it takes a value only after "=", so the "false" in "-version false" is a separate
  // argument and the version is still printed. Names are case-sensitive, and one or two dashes are
  // accepted but not three.
  const Case cases[] = {
      {{"-version"}, 0, "3.0.3\n", ""},
      {{"--version", "-log", "debug", "-config", "/nonexistent"}, 0, "3.0.3\n", ""},
      {{"-version", "false"}, 0, "3.0.3\n", ""},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-help=1"}, 0, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-Version"}, 2, "", "flag provided but not defined: -Version\n" + usage},
      {{"-log"}, 2, "", "flag needs an argument: -log\n" + usage},
      {{"-version=yes"}, 2, "", "invalid boolean value \"yes\" for -version: parse error\n" + usage},
      {{"---log"}, 2, "", "bad flag syntax: ---log\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = runService(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Plain log form on a file: time, level and the quoted message.
void expectSingleFatalLine(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string tail = " level=fatal msg=" + message + "\n";
  // Keeps the subtraction in the next line from wrapping around when the output is shorter than
  // the expected tail.
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // rfind() with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("time=\"", 0), 0u) << r.err;
  // A single newline together with the matching tail means that nothing else was logged.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(StartupFailures, ConfigurationProblemsEndWithOneFatalLine) {
  testsupport::TempDir dir;
  // The default path does not exist on a test machine.
  expectSingleFatalLine(runService({"-config="}), "\"unable to find config file\"");

  // A missing file, a directory and a blank file all have to end with the same complaint.
  for (const std::string& path : {dir.file("missing.conf"), dir.path(), dir.write("empty.conf", " \n")}) {
    SCOPED_TRACE(path);
    RunResult r = runService({"-config", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("end of input"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(path), std::string::npos) << "the file is not named: " << r.err;
  }

  // The port must be a JSON number; a string is refused even when it holds only digits.
  RunResult quotedPort = runService({"-config", dir.write("port.conf", R"({"port": "5432"})")});
  EXPECT_EQ(quotedPort.exitCode, 1);
  EXPECT_NE(quotedPort.err.find("port"), std::string::npos) << quotedPort.err;

  // Seconds the pool may hold a statement: a JSON integer, 0 or more.
  for (const char* wait : {R"("60")", "-1", "1.5"}) {
    SCOPED_TRACE(wait);
    RunResult r = runService({"-config", dir.write("wait.conf", std::string(R"({"db_wait": )") + wait + "}")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
    // The backslashes are part of the expected text, because the log escapes quotes inside its
    // quoted message.
    EXPECT_NE(r.err.find(R"(key \"db_wait\")"), std::string::npos) << r.err;
  }

  RunResult prefer = runService(
      {"-config", dir.write("prefer.conf",
                            R"({"host":"127.0.0.1","port":1,"user":"u","pass":"p","dbname":"d","sslmode":"prefer"})")});
  EXPECT_EQ(prefer.exitCode, 1);
  // The complaint has to show the mode that was given and also mention verify-full.
  EXPECT_NE(prefer.err.find("prefer"), std::string::npos) << prefer.err;
  EXPECT_NE(prefer.err.find("verify-full"), std::string::npos) << prefer.err;
}

TEST(StartupFailures, UnreachableDatabaseIsFatalAndThePasswordIsNeverShown) {
  testsupport::TempDir dir;
  // A port that was free a moment ago, so the connection is expected to be refused.
  const int port = testsupport::freePort();
  RunResult r = runService({"-config", dir.write("c.conf", R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                                                                R"(,"user":"u","pass":"pw-secret-9","dbname":"d","sslmode":"disable"})")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
  // The password is a distinctive string, so finding it anywhere in the output can only mean that
  // it leaked.
  EXPECT_EQ(r.err.find("pw-secret-9"), std::string::npos) << r.err;
}

// The level hides the fatal line but must not change the outcome, which leaves the exit status as
// the only sign of failure.
TEST(StartupFailures, AtLevelPanicAFatalConditionStillEndsWithStatusOneAndNoLine) {
  RunResult r = runService({"-config=", "-log", "panic"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
}

// The log's reader has gone away: the failed write is not allowed to kill the
// process with SIGPIPE, so the fatal condition still ends it with status 1.
TEST(StartupFailures, ALogPipeWithoutReaderDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Has to happen before the spawn: a child that inherited the read end would itself count as a
  // reader, and its write would then succeed.
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Started by hand because runService() sends standard error to a file, where a write cannot
  // raise SIGPIPE.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string binary = serviceBinary();
  std::string arg = "-config=";
  // posix_spawn wants writable strings and a closing null, hence the named copies, which must
  // outlive the call.
  char* argv[] = {binary.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than -1, so 0 is the only success.
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(testsupport::exitCode(status), 1);
}

TEST(NatsStartup, WrongPasswordEndsTheProcessWithTheServersText) {
  // Only the two servers run here. The harness's own service is never started, and the binary is
  // run by runService() below.
  ServiceHarness h;
  std::string config = h.defaultConfigJson();
  // Replaces the first occurrence, which is the "key" member at the start of the configuration.
  config.replace(config.find(kNatsKey), std::string(kNatsKey).size(), "wrong-key");
  const auto started = std::chrono::steady_clock::now();
  // The limit lies well above the 8 seconds checked below, so a slow ending is reported as a slow
  // ending and not as a missing exit status.
  RunResult r = runService({"-config", h.writeConfig("bad.conf", config)}, 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  expectSingleFatalLine(r, "\"nats: Authorization Violation\"");
  // The process must neither give up at the first refusal nor keep trying for long.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 8s);
}

TEST(NatsStartup, ServerDownAtStartIsNotFatalAndReportsArriveOnceItIsUp) {
  ServiceHarness h;
  // The configuration is written while the server is down, so the test relies on start() bringing
  // it back at the same address.
  h.nats().stop();
  testsupport::SpawnOptions spawn;
  spawn.argv = {serviceBinary(), "-config", h.writeConfig("c.conf", h.defaultConfigJson())};
  testsupport::TempDir dir;
  spawn.stderrPath = dir.file("err");
  testsupport::Process service = testsupport::Process::spawn(spawn);
  // wait() yields nothing while the process is alive, so this both passes 3 seconds without a
  // server and checks that the service survived them.
  EXPECT_FALSE(service.wait(3s)) << "the service must keep running";
  h.nats().start();
  // Created only now because the constructor connects at once and throws if no server answers.
  Publisher publisher(h.nats().url());
  const std::string hello = MapPayload().text("agent_id", "agent-1").text("version", "9.9").build();
  bool stored = testsupport::waitUntil(
      [&] {
        // Repeated until the row changes, since messages sent before the service has reconnected
        // and subscribed are lost. The row agent-1 comes from the default ServiceOptions.
        publisher.publish("a", "agent-hello", hello);
        publisher.flush();
        return h.pg().sql("SELECT version FROM agents_agent WHERE agent_id = 'agent-1'") == "9.9";
      },
      20s);
  EXPECT_TRUE(stored) << testsupport::readFile(dir.file("err"));
  EXPECT_TRUE(service.running());
  // No -log option was given, so the default level applies, and the file must still be empty after
  // the outage and the recovery.
  EXPECT_EQ(testsupport::readFile(dir.file("err")), "") << "nothing is logged about the link at level info";
}

}  // namespace
}  // namespace e2e
