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
// to every single-token subject (in the configured queue group, if any) and
// parks the calling thread until a stop signal or a link closed for good (see
// Lifecycle). Every start-up failure is one fatal line and exit status 1. Never
// returns: the process ends with the stop's status.
[[noreturn]] void Svc(logging::Logger& logger, const std::string& configPath);

}  // namespace api
