#include "api/dispatch.h"

#include <array>
#include <string_view>

#include "api/handlers.h"

namespace api {

namespace {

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

Handler handlerFor(std::string_view label) {
  for (const Route& route : kRoutes) {
    if (label == route.label) return route.handler;
  }
  return nullptr;
}

void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor,
                          nats::Message&& message) {
  Handler handler = handlerFor(message.reply);
  if (handler == nullptr) return;
  executor.submit([handler, payload = std::move(message.payload), &logger, &pool]() mutable {
    handler(std::move(payload), logger, pool);
  });
}

}  // namespace api
