// Entry point: options, -version, log level, then the service, which never returns.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <string>
#include <string_view>
#include <vector>

#include "api/svc.h"
#include "flags/flag_set.h"
#include "log/level.h"
#include "log/logger.h"

namespace {

constexpr std::string_view kVersion = "3.0.3\n";

void setupLogging(std::string_view levelText) {
  logging::serviceLogger().setLevel(logging::levelFromText(levelText));
}

// The soft limit on descriptors is often 1,024 (systemd's default) under a far
// higher hard one: take all of it, so that the database pool and the NATS link
// still get sockets whatever else holds descriptors. Nothing here uses
// select(), whose sets stop at 1,024.
void raiseOpenFileLimit(logging::Logger& logger) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger.log(logging::Level::Warn, "cannot raise the limit on open files:", std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The service logger already exists: it is created during static
  // initialisation, so its clock starts with the process.
  logging::Logger& logger = logging::serviceLogger();

  // A peer that hangs up (a NATS server under TLS, a closed log pipe) must fail
  // the write, not kill the daemon. Interrupt, termination and hang-up begin
  // the orderly stop once Svc is running; before that they keep their default
  // actions (nothing is in flight yet).
  std::signal(SIGPIPE, SIG_IGN);

  std::string configPath;
  std::string levelText;
  bool version = false;
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "nats-api");
  flagSet.stringOption("config", &configPath, "", "Path to config file");
  flagSet.stringOption("log", &levelText, "INFO", "The log level");
  flagSet.boolOption("version", &version, false, "Prints version");

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = flagSet.parseOrReport(args)) return *status;

  if (version) {
    (void)!write(STDOUT_FILENO, kVersion.data(), kVersion.size());
    return 0;
  }

  setupLogging(levelText);
  raiseOpenFileLimit(logger);
  api::Svc(logger, configPath);
}
