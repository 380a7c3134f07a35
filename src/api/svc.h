#pragma once
// The service's main routine.

#include <string>
#include <vector>

#include "log/logger.h"
#include "nats/options.h"

namespace api {

// The NATS settings of the service, in the order they are applied.
std::vector<nats::Option> setupNatsOptions(const std::string& key);

// Reads the configuration, opens the database pool, connects to NATS, subscribes
// to every single-token subject and parks the calling thread for good. Every
// start-up failure is one fatal line and exit status 1. Never returns.
[[noreturn]] void Svc(logging::Logger& logger, const std::string& configPath);

}  // namespace api
