#include "api/dispatch.h"

#include <array>
#include <string_view>

#include "api/handlers.h"

namespace api {

namespace {

using Handler = void (*)(std::string, logging::Logger&, db::Pool&);

struct Route {
  std::string_view label;
  Handler handler;
};

constexpr std::array<Route, 6> kRoutes{{
    {"agent-hello", handleHello},
    {"agent-publicip", handlePublicIP},
    {"agent-agentinfo", handleAgentInfo},
    {"agent-disks", handleDisks},
    {"agent-winsvc", handleWinSvc},
    {"agent-wmi", handleWMI},
}};

}  // namespace

void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor,
                          nats::Message&& message) {
  for (const Route& route : kRoutes) {
    if (message.reply != route.label) continue;
    executor.submit([handler = route.handler, payload = std::move(message.payload), &logger, &pool]() mutable {
      handler(std::move(payload), logger, pool);
    });
    return;
  }
}

}  // namespace api
